/*
 * Decides whether i386 programs, Wine's 32-bit loader first, run on this kernel directly, through
 * qemu or not at all, and words the reason when they do not. choose_i386_way makes the decision
 * and, apart from checking that files exist, reaches the system through the two probes it is
 * given; system_i386_probes supplies the real ones. One probe runs a program in a child process,
 * the other moves the calling process into namespaces where i386 files go to the emulator. That
 * move lasts, so whatever is to run emulated must be started afterwards, from this process.
 */
#include "i386_way.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

const char* const WINE_I386_LOADER = "/usr/lib/wine/wine";
const char* const QEMU_I386 = "/usr/bin/qemu-i386-static";

namespace {

// Emulated, Wine's loader prints its version in a fraction of a second.
const int RUN_PROBE_TIMEOUT_MS = 60000;

// qemu's own registration, as Debian's qemu-user-static writes it, under a
// name of ours: ELF, 32-bit, little-endian, an executable or shared object
// (PIE) for machine 3 (i386). F: the emulator is opened now, so it serves
// every later exec in the namespace whatever its file system.
const char* const I386_REGISTRATION =
    ":e2e-i386:M::"
    "\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:"
    "\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:"
    "%s:F";

const char* const BINFMT_MISC = "/proc/sys/fs/binfmt_misc";

bool file_exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Deadlines use the monotonic clock, so setting the system time neither shortens nor extends a
// wait.
long long monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool write_file(const char* path, const std::string& contents, std::string& why_not)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        why_not = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    // The contents go out in a single write, because the kernel files written here take a whole
    // value per call; a short count is a failure.
    const bool written = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    if (!written)
        why_not = std::string("cannot write ") + path + ": " + strerror(errno);
    close(fd);
    return written;
}

// The program's standard error (or why exec failed) comes back as the reason.
bool runs_program(const std::string& path, std::string& why_not)
{
    int pipe_fds[2];
    // Close-on-exec removes both original pipe ends from the started program. Its copy at
    // descriptor 2, made by dup2, does not inherit the flag and stays open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        why_not = std::string("pipe: ") + strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(pipe_fds[1], 2);
        execl(path.c_str(), path.c_str(), "--version", static_cast<char*>(nullptr));
        // Reached only when exec failed. The error text goes into the pipe like a program's own
        // message, and _exit avoids running the parent's exit handlers or flushing its buffers a
        // second time.
        const char* said = strerror(errno);
        if (write(2, said, strlen(said)) < 0)
            _exit(126);
        _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see end of file and
    // each probe would last until the deadline.
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        why_not = std::string("fork: ") + strerror(errno);
        return false;
    }
    std::string said;
    const long long deadline = monotonic_ms() + RUN_PROBE_TIMEOUT_MS;
    for (;;) {
        pollfd wait_fd = {pipe_fds[0], POLLIN, 0};
        // The time left is worked out anew each round, so a program that keeps writing cannot
        // stretch the limit.
        const long long left = deadline - monotonic_ms();
        char buffer[512];
        ssize_t count = 0;
        if (left <= 0 || poll(&wait_fd, 1, static_cast<int>(left)) <= 0 ||
            (count = read(pipe_fds[0], buffer, sizeof buffer)) <= 0)
            break;
        said.append(buffer, static_cast<size_t>(count));
    }
    close(pipe_fds[0]);
    int status = 0;
    // End of file on standard error does not prove that the program ended, so its exit is polled
    // every 10 ms against the same deadline. After a kill, the blocking waitpid reaps the child.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (monotonic_ms() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            why_not = path + " did not end within " + std::to_string(RUN_PROBE_TIMEOUT_MS / 1000) + " s";
            return false;
        }
        usleep(10000);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.pop_back();
    why_not = path + ": " + (said.empty() ? "exit status " + std::to_string(status) : said);
    return false;
}

// A user namespace in which we are root, a mount namespace of it, and there
// a binfmt_misc of its own (Linux 6.7 and later): what is registered there
// serves our process and its children only.
bool enter_emulation_namespace(const std::string& emulator, std::string& why_not)
{
    // Read before unshare: inside the new namespace the ids are unmapped, and these calls would no
    // longer return the real ones.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // The kernel refuses a new user namespace to a process with several threads, so this must run
    // before any thread is started.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        why_not = std::string("a user and mount namespace was refused (unshare: ") + strerror(errno) + ")";
        return false;
    }
    // The order matters: without privileges, gid_map is accepted only after setgroups is denied.
    // For user 1000 the uid map reads "0 1000 1": root inside is 1000 outside, for one id.
    if (!write_file("/proc/self/setgroups", "deny", why_not) ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1", why_not) ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1", why_not))
        return false;
    // Nothing mounted from here on reaches the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_not = std::string("cannot make the namespace's mounts private: ") + strerror(errno);
        return false;
    }
    if (mount("binfmt_misc", BINFMT_MISC, "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        why_not = std::string("a private binfmt_misc was refused (mount: ") + strerror(errno) +
                  "; it needs Linux 6.7 or later)";
        return false;
    }
    char registration[512];
    // Only %s is replaced here. The \x escapes stay text that the kernel decodes, so the NUL bytes
    // of the pattern do not end the C string.
    snprintf(registration, sizeof registration, I386_REGISTRATION, emulator.c_str());
    return write_file("/proc/sys/fs/binfmt_misc/register", registration, why_not);
}

}  // namespace

const char* i386_way_name(i386_way way)
{
    switch (way) {
    case i386_way::native:
        return "native";
    case i386_way::emulated:
        return "emulated";
    case i386_way::none:
        break;
    }
    return "none";
}

// A wait of 5000 ms becomes 50000 ms under emulation and is unchanged otherwise.
int i386_wait_factor(i386_way way)
{
    return way == i386_way::emulated ? 10 : 1;
}

// Returns false, with error set, only for an unknown forced value or a forced way that cannot be
// had. With nothing forced, finding no way is still a success: way stays none and why_none tells
// why.
bool choose_i386_way(const std::string& forced, bool allow_emulation, const std::string& loader,
                     const std::string& emulator, const i386_probes& probes, i386_choice& choice, std::string& error)
{
    choice = i386_choice();
    if (!forced.empty() && forced != "native" && forced != "emulated") {
        error = "E2E_WAY is " + forced + ": it takes native or emulated";
        return false;
    }
    // Emulation needs the same loader, so its absence settles both ways: a filled why_none makes
    // the block below be skipped.
    if (!file_exists(loader)) {
        choice.why_not_native = choice.why_none =
            "Wine's 32-bit side is not installed (no " + loader + "; scripts/deps installs wine32:i386)";
    } else if (forced != "emulated") {
        std::string why;
        // Success here returns before the emulation probe, so a native run leaves the process's
        // namespaces untouched.
        if (probes.runs(loader, why)) {
            choice.way = i386_way::native;
            return true;
        }
        choice.why_not_native = "this kernel does not run i386 programs (" + why + ")";
    } else {
        choice.why_not_native = "E2E_WAY=emulated asked for emulation";
    }
    // The conditions run from harmless to lasting: enter_emulation changes this process, so it
    // comes after the checks that could rule emulation out. The loader is then run again, since a
    // registration that was accepted does not prove that it works.
    if (choice.why_none.empty()) {
        std::string why;
        if (forced == "native")
            choice.why_none = choice.why_not_native;
        else if (!allow_emulation)
            choice.why_none = choice.why_not_native + "; emulated code is never timed";
        else if (!file_exists(emulator))
            choice.why_none = choice.why_not_native + ", and " + emulator +
                              " is not installed to emulate them (scripts/deps installs qemu-user-static)";
        else if (!probes.enter_emulation(emulator, why))
            choice.why_none = choice.why_not_native + ", and emulation could not be set up: " + why;
        else if (!probes.runs(loader, why))
            choice.why_none = choice.why_not_native + ", and emulated they did not run either: " + why;
        else
            choice.way = i386_way::emulated;
    }
    if (choice.way == i386_way::none && !forced.empty()) {
        error = "E2E_WAY=" + forced + ", but " + choice.why_none;
        return false;
    }
    return true;
}

i386_probes system_i386_probes()
{
    return {runs_program, enter_emulation_namespace};
}
