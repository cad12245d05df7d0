// How the harness chooses the way 32-bit code runs: a table over what the
// machine allows (the probes stand in for kernels we cannot pick), then the
// real namespace, refused and granted, in a child process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "i386_way.h"

namespace {

// What the stand-in machine does.
struct stand_in_machine {
    bool kernel_runs_i386;
    const char* namespace_refusal;  // nullptr: the namespace and binfmt_misc are granted
    bool emulated_runs;
};
stand_in_machine current;
bool entered = false;

bool fake_runs(const std::string&, std::string& why_not)
{
    if (entered ? current.emulated_runs : current.kernel_runs_i386)
        return true;
    why_not = "Exec format error";
    return false;
}

bool fake_enter(const std::string&, std::string& why_not)
{
    if (current.namespace_refusal) {
        why_not = current.namespace_refusal;
        return false;
    }
    entered = true;
    return true;
}

const char* const PRESENT = "/bin/sh";  // a file that exists, standing for loader and emulator
const char* const ABSENT = "/nonexistent/e2e-i386";

TEST(I386Way, ChosenByWhatTheMachineAllowsAndSaidWhy)
{
    const struct {
        const char* name;
        stand_in_machine machine;
        std::string forced;
        bool allow_emulation;
        const char* loader;
        const char* emulator;
        bool chosen;  // false: an error
        i386_way way;
        const char* said;  // in the reason (why not native, why none, or the error)
    } cases[] = {
        // clang-format off
        {"kernel runs i386", {true, nullptr, true}, "", true, PRESENT, PRESENT, true, i386_way::native, ""},
        {"only emulation", {false, nullptr, true}, "", true, PRESENT, PRESENT, true, i386_way::emulated,
         "this kernel does not run i386 programs (Exec format error)"},
        {"namespace refused", {false, "a user and mount namespace was refused (unshare: Operation not permitted)", true},
         "", true, PRESENT, PRESENT, true, i386_way::none, "emulation could not be set up: a user and mount"},
        {"binfmt_misc refused", {false, "a private binfmt_misc was refused (mount: Permission denied", true},
         "", true, PRESENT, PRESENT, true, i386_way::none, "a private binfmt_misc was refused"},
        {"emulated, still not run", {false, nullptr, false}, "", true, PRESENT, PRESENT, true, i386_way::none,
         "emulated they did not run either"},
        {"no emulator", {false, nullptr, true}, "", true, PRESENT, ABSENT, true, i386_way::none, "qemu-user-static"},
        {"no Wine 32-bit side", {true, nullptr, true}, "", true, ABSENT, PRESENT, true, i386_way::none, "wine32:i386"},
        {"bench: never emulated", {false, nullptr, true}, "", false, PRESENT, PRESENT, true, i386_way::none,
         "emulated code is never timed"},
        {"bench: native still", {true, nullptr, true}, "", false, PRESENT, PRESENT, true, i386_way::native, ""},
        {"forced emulated where native runs", {true, nullptr, true}, "emulated", true, PRESENT, PRESENT, true,
         i386_way::emulated, "E2E_WAY=emulated"},
        {"forced native, refused", {false, nullptr, true}, "native", true, PRESENT, PRESENT, false, i386_way::none,
         "E2E_WAY=native, but this kernel does not run i386 programs"},
        {"forced emulated, refused", {false, "refused", true}, "emulated", true, PRESENT, PRESENT, false,
         i386_way::none, "E2E_WAY=emulated, but"},
        {"forced nonsense", {true, nullptr, true}, "wow", true, PRESENT, PRESENT, false, i386_way::none,
         "E2E_WAY is wow"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = c.machine;
        entered = false;
        i386_choice choice;
        std::string error;
        ASSERT_EQ(
            choose_i386_way(c.forced, c.allow_emulation, c.loader, c.emulator, {fake_runs, fake_enter}, choice, error),
            c.chosen)
            << error;
        const std::string said = !c.chosen                      ? error
                                 : choice.way == i386_way::none ? choice.why_none
                                                                : choice.why_not_native;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (c.chosen) {
            EXPECT_EQ(choice.way, c.way) << i386_way_name(choice.way);
            EXPECT_EQ(choice.why_not_native.empty(), c.way == i386_way::native) << choice.why_not_native;
        }
    }
}

// The real probes in a child, which the namespace then changes, not us:
// the child's exit status is 0 when the way came out as expected, and
// anything it says goes to the test's output.
int in_child(int (*body)())
{
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The registration names an emulator that cannot be run (a directory):
// binfmt_misc, opening it at once (F), refuses it, and that is the reason
// given, never a 32-bit run. Where the kernel runs i386 programs itself the
// emulator is never asked for.
TEST(I386Way, RefusedRegistrationIsTheReason)
{
    if (access(WINE_I386_LOADER, X_OK) != 0)
        GTEST_SKIP() << "needs " << WINE_I386_LOADER << " (scripts/deps installs wine32:i386)";
    EXPECT_EQ(in_child([] {
                  i386_choice choice;
                  std::string error;
                  const bool chosen =
                      choose_i386_way("", true, WINE_I386_LOADER, "/tmp", system_i386_probes(), choice, error);
                  printf("way %s: %s%s\n", i386_way_name(choice.way), choice.why_none.c_str(), error.c_str());
                  fflush(stdout);
                  const bool native = chosen && choice.way == i386_way::native;
                  const bool refused = chosen && choice.way == i386_way::none &&
                                       choice.why_none.find("could not be set up") != std::string::npos;
                  return native || refused ? 0 : 1;
              }),
              0);
}

// Where Wine's 32-bit side and the emulator are installed, this machine
// runs 32-bit code one way or the other, unless its kernel refuses the
// namespace or a binfmt_misc of its own (before Linux 6.7), which is the
// machine's limit, not a fault: then the test is skipped, saying so.
TEST(I386Way, ThisMachineRunsWineI386LoaderOneWay)
{
    if (access(WINE_I386_LOADER, X_OK) != 0 || access(QEMU_I386, X_OK) != 0)
        GTEST_SKIP() << "needs " << WINE_I386_LOADER << " and " << QEMU_I386 << " (scripts/deps installs them)";
    const int status = in_child([] {
        i386_choice choice;
        std::string error;
        const bool chosen = choose_i386_way("", true, WINE_I386_LOADER, QEMU_I386, system_i386_probes(), choice, error);
        printf("way %s%s%s%s\n", i386_way_name(choice.way), choice.why_not_native.empty() ? "" : ": ",
               choice.why_not_native.c_str(), (choice.why_none + error).c_str());
        fflush(stdout);
        if (chosen && choice.way != i386_way::none)
            return 0;
        const bool machine_refused = choice.why_none.find("namespace was refused") != std::string::npos ||
                                     choice.why_none.find("private binfmt_misc was refused") != std::string::npos;
        return machine_refused ? 2 : 1;
    });
    if (status == 2)
        GTEST_SKIP() << "this kernel grants no private binfmt_misc (see the line above)";
    EXPECT_EQ(status, 0) << "Wine's i386 loader ran neither natively nor emulated (see the line above)";
}

}  // namespace
