/*
 * Runs Windows programs under Wine in throwaway prefixes and reports what they did to disks and
 * processes. start_wine_environment comes first: it settles how 32-bit code runs, makes or reuses
 * a template prefix, finds or starts a display, then picks the builds to test. Each scenario then
 * goes through create_scenario_prefix, which clones the template, start_program, and
 * remove_scenario_prefix, which ends the prefix's server and reaps its children. wine_environment
 * carries what scenarios share, while scenario_prefix owns one scenario's directory, child ids and
 * pipe ends. Processes are started by spawn with an environment from wine_variables, and waits are
 * bounded by deadlines on a monotonic clock.
 */
#include "wine_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Limits for code running at native speed. Where the awaited work may be emulated, the caller
// multiplies them by i386_wait_factor or by the scenario's own wait_factor. WINEBOOT_TIMEOUT_MS
// also bounds the wait for another run's template lock, since that run may be inside wineboot.
const int WINEBOOT_TIMEOUT_MS = 180000;
const int WINESERVER_TIMEOUT_MS = 20000;
const int XVFB_TIMEOUT_MS = 15000;
const int REAP_TIMEOUT_MS = 5000;
const int SCREENSHOT_TIMEOUT_MS = 20000;

// Files under drive_c/windows at least this large are the programs Wine
// installs; Wine writes them again only when it updates a prefix, which a
// copy never does (the template is remade for another Wine), so copies share
// them through hard links. Everything else is copied.
const uintmax_t SHARED_FILE_MIN_SIZE = 32768;

// Part of the stamp that prepare_template compares. Any change to how the template is made needs a
// change of this text too, or work directories with an older template go on using it.
const char* const TEMPLATE_RECIPE = "recipe 4: unmanaged windows, no theme, Wine's fonts\n";
// Present when wineboot could run Wine's 32-bit side: a template made where
// it could not has an empty syswow64, and 32-bit programs then fail to start
// ("could not load kernel32.dll").
const char* const TEMPLATE_32_BIT_HALF = "/drive_c/windows/syswow64/kernel32.dll";

// Taken from the steady clock, so a change of the system time neither cuts a wait short nor
// stretches it. The value has no meaning as a date; only differences between two calls count.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// PATH is searched first and extra_directories after it, so an installation the user put on PATH
// wins over the usual Wine locations. The result is a full path, which spawn needs because execve
// does not search PATH; an empty result means not found.
std::string find_program(const std::string& name, const std::vector<std::string>& extra_directories)
{
    std::vector<std::string> directories;
    if (const char* path = getenv("PATH")) {
        std::stringstream parts(path);
        std::string directory;
        // Empty parts of PATH are dropped. By convention they stand for the current directory, and
        // a program lying there should not be picked up by chance.
        while (std::getline(parts, directory, ':'))
            if (!directory.empty())
                directories.push_back(directory);
    }
    directories.insert(directories.end(), extra_directories.begin(), extra_directories.end());
    for (const std::string& directory : directories) {
        const std::string candidate = directory + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

bool has_prefix(const std::string& text, const char* prefix)
{
    // compare clamps the length to the text, so a text shorter than the prefix simply compares
    // unequal.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Our environment without anything that could steer Wine elsewhere, plus the
// safe settings and, when given, the prefix and the display.
std::vector<std::string> wine_variables(const std::string& prefix, const std::string& display,
                                        const std::string& dll_load_order = "", const std::string& locale = "",
                                        int wait_factor = 1)
{
    // The result is the child's complete environment: spawn adds nothing to it. A variable set in
    // our own process with setenv therefore reaches Wine only if the filter below lets it pass, as
    // QEMU_RESERVED_VA does.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        // "LANG" without an equals sign also catches LANGUAGE, and "WINE" catches a WINEPREFIX of
        // the user's, whose own prefix must not be touched. An inherited E2E_WAIT_FACTOR goes too,
        // because its absence is how a factor of 1 is passed on.
        if (has_prefix(variable, "WINE") || has_prefix(variable, "LC_") || has_prefix(variable, "LANG") ||
            has_prefix(variable, "DISPLAY=") || has_prefix(variable, "XAUTHORITY=") ||
            has_prefix(variable, "E2E_WAIT_FACTOR="))
            continue;
        variables.push_back(variable);
    }
    variables.push_back("WINEDEBUG=-all");
    // An empty load order disables both libraries, which keeps wineboot from stopping to offer
    // Mono and Gecko downloads. A caller's entries follow after a semicolon: "foo=n" gives
    // "mscoree,mshtml=;foo=n".
    variables.push_back("WINEDLLOVERRIDES=mscoree,mshtml=" + (dll_load_order.empty() ? "" : ";" + dll_load_order));
    variables.push_back("WINEARCH=win64");
    // C.UTF-8: Wine then takes the ANSI code page 1252. The code page is
    // each process's own, so a prefix's server may run in another locale.
    variables.push_back("LANG=" + (locale.empty() ? std::string("C.UTF-8") : locale));
    // LC_ALL outranks LANG and the separate LC_ variables, so a locale that was asked for holds in
    // each category.
    if (!locale.empty())
        variables.push_back("LC_ALL=" + locale);
    if (!prefix.empty())
        variables.push_back("WINEPREFIX=" + prefix);
    if (!display.empty())
        variables.push_back("DISPLAY=" + display);
    if (wait_factor != 1)
        variables.push_back("E2E_WAIT_FACTOR=" + std::to_string(wait_factor));
    return variables;
}

// The descriptors are borrowed: spawn only duplicates them in the child, and whoever opened them
// closes them in the parent. A log that could not be opened has the descriptor -1 and so falls
// back to /dev/null without a special case.
struct child_setup {
    std::string working_directory;  // empty: ours
    int input_fd = -1;              // -1: /dev/null
    int output_fd = -1;             // -1: /dev/null
    int error_fd = -1;              // -1: /dev/null
    int extra_fd = -1;              // kept open under its own number (Xvfb's -displayfd)
    int death_signal = SIGKILL;     // what the child gets should we die first
};

// Returns the child's id, or -1 when fork fails. A failure after the fork shows up only as an exit
// status: 125 when the parent was already gone, 126 for a bad working directory, 127 when the
// program could not be executed. arguments[0] must be a path, not a bare name.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& variables,
            const child_setup& setup)
{
    // Both arrays are filled before the fork, because allocating memory in the child could
    // deadlock on a lock another thread held at that moment. They point into the caller's strings,
    // which outlive the call.
    std::vector<char*> argv, envp;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const std::string& variable : variables)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Child: only async-signal-safe calls from here on. Nothing of ours
    // outlives a runner that is killed or crashes.
    prctl(PR_SET_PDEATHSIG, setup.death_signal);
    // The parent may have died between fork and prctl, in which case the death signal would never
    // come. A changed parent id reveals that, and the child ends by itself.
    if (getppid() != parent)
        _exit(125);
    const int null_fd = open("/dev/null", O_RDWR);
    // dup2 clears close-on-exec on the copy. The pipes and logs are opened with O_CLOEXEC, so the
    // program gets them as 0, 1 and 2 only and does not keep a second copy that would hold a pipe
    // open.
    dup2(setup.input_fd >= 0 ? setup.input_fd : null_fd, 0);
    dup2(setup.output_fd >= 0 ? setup.output_fd : null_fd, 1);
    dup2(setup.error_fd >= 0 ? setup.error_fd : null_fd, 2);
    // This descriptor is passed by number on the command line, so it is not duplicated; its
    // close-on-exec flag is cleared in the child alone, where no other child can inherit it.
    if (setup.extra_fd >= 0)
        fcntl(setup.extra_fd, F_SETFD, 0);
    if (!setup.working_directory.empty() && chdir(setup.working_directory.c_str()) != 0)
        _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Waits for our child; on timeout kills it (by its id) and reports false.
bool wait_child(pid_t pid, int timeout_ms, int* exit_status)
{
    // The child is polled before the deadline is checked, so one that has already ended is
    // collected even with a timeout of 0. A death by signal is reported as shells do, 128 plus the
    // signal: SIGKILL (9) gives 137. exit_status is left untouched when the result is false.
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (exit_status)
                *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        // Not our child, or already reaped elsewhere. Nothing is killed here, because the id may
        // by now belong to a stranger.
        if (done < 0)
            return false;
        if (now_ms() >= deadline) {
            kill(pid, SIGKILL);
            // This wait has no limit of its own; it follows SIGKILL, which a process cannot catch
            // or ignore, and it keeps the child from staying behind as a zombie.
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs a helper to its end; captures its standard output when asked.
bool run_helper(const std::vector<std::string>& arguments, const std::vector<std::string>& variables, int timeout_ms,
                std::string* output, int error_fd)
{
    // True only when the helper started, ended in time and returned 0. With output captured,
    // reading and waiting each get a full timeout_ms, so the call can last up to twice that long.
    // Without it, standard output goes to /dev/null.
    int pipe_fds[2] = {-1, -1};
    child_setup setup;
    setup.error_fd = error_fd;
    if (output) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0)
            return false;
        setup.output_fd = pipe_fds[1];
    }
    const pid_t pid = spawn(arguments, variables, setup);
    if (output) {
        // The parent's copy of the write end has to go first: read reports the end of the output
        // only once no process holds that end any more. It also makes the loop end at once when
        // fork failed and there is no writer at all.
        close(pipe_fds[1]);
        const long long deadline = now_ms() + timeout_ms;
        char buffer[4096];
        for (;;) {
            pollfd wait_fd = {pipe_fds[0], POLLIN, 0};
            // The time left is worked out anew for each chunk, so a helper that keeps printing
            // slowly cannot extend the limit.
            const long long left = deadline - now_ms();
            if (left <= 0 || poll(&wait_fd, 1, static_cast<int>(left)) <= 0)
                break;
            const ssize_t count = read(pipe_fds[0], buffer, sizeof buffer);
            if (count <= 0)
                break;
            output->append(buffer, static_cast<size_t>(count));
        }
        close(pipe_fds[0]);
    }
    int status = -1;
    return pid > 0 && wait_child(pid, timeout_ms, &status) && status == 0;
}

std::string read_whole_file(const std::string& path)
{
    // A file that is missing or unreadable gives an empty string, not an error. prepare_template
    // relies on this: without a stamp file the comparison fails and the template is made.
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

bool write_whole_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Without the flush, a full disk could show up only in the destructor, where nobody would see
    // it.
    return static_cast<bool>(out.flush());
}

// Wine keeps each server's socket in a directory named after the prefix's
// device and inode, below /tmp/.wine-UID or (Debian) the directory that the
// prefix's "wineserver" file names.
std::vector<std::string> server_directories(const std::string& prefix)
{
    // Call this while the prefix still exists, since the name comes from its device and inode
    // numbers. In hexadecimal, device 0x801 and inode 0x2a give "server-801-2a". A prefix that is
    // gone gives an empty list.
    struct stat info;
    if (stat(prefix.c_str(), &info) != 0)
        return {};
    char name[64];
    snprintf(name, sizeof name, "server-%llx-%llx", static_cast<unsigned long long>(info.st_dev),
             static_cast<unsigned long long>(info.st_ino));
    std::vector<std::string> directories = {"/tmp/.wine-" + std::to_string(getuid()) + "/" + name};
    std::string pointer = read_whole_file(prefix + "/wineserver");
    while (!pointer.empty() && isspace(static_cast<unsigned char>(pointer.back())))
        pointer.pop_back();
    // The text read from the prefix becomes part of a path that remove_server_directories deletes
    // with all its contents. A slash or a dot name could lead that deletion out of its place below
    // /tmp, so such a value is ignored.
    if (!pointer.empty() && pointer.find('/') == std::string::npos && pointer != "." && pointer != "..")
        directories.push_back("/tmp/" + pointer + "/" + name);
    return directories;
}

// After the prefix's server has ended: its socket directory, and the
// directory holding it when nothing else is left there.
void remove_server_directories(const std::vector<std::string>& directories)
{
    std::error_code ignored;
    for (const std::string& directory : directories) {
        fs::remove_all(directory, ignored);
        // rmdir and not remove_all: the parent is shared by the servers of other prefixes, and
        // rmdir refuses a directory that still has entries.
        rmdir(fs::path(directory).parent_path().c_str());
    }
}

// Scenario directories of runs that ended without cleaning up (killed);
// their names begin with the runner's process id.
void remove_abandoned_scenarios(const std::string& wineserver, const std::string& scenarios_directory)
{
    std::error_code code;
    for (const fs::directory_entry& entry : fs::directory_iterator(scenarios_directory, code)) {
        const std::string name = entry.path().filename().string();
        // atol stops at the first character that is not a digit: "4711-Deep-a1B2c3" gives 4711. A
        // name without a leading number gives 0 and is left alone.
        const pid_t owner = static_cast<pid_t>(atol(name.c_str()));
        // Signal 0 only asks whether the process exists. EPERM would mean it lives under another
        // user, so ESRCH alone counts as gone. If the id has since been reused, the directory
        // simply stays until a later run.
        if (owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) {
            const std::string prefix = entry.path().string() + "/prefix";
            // The server goes before its files, as it may have outlived the runner and could still
            // write into the prefix. Its socket directories are then looked up while the prefix
            // can still be examined.
            run_helper({wineserver, "-k"}, wine_variables(prefix, ""), WINESERVER_TIMEOUT_MS, nullptr, -1);
            remove_server_directories(server_directories(prefix));
            fs::remove_all(entry.path(), code);
        }
    }
}

bool copy_prefix(const fs::path& from, const fs::path& to, std::string& error)
{
    // Walks the template top down, so a directory exists before anything is put into it, and
    // symbolic links are not followed. The first failure ends the copy and leaves what was made so
    // far; the caller removes it with the scenario.
    std::error_code code;
    fs::create_directories(to, code);
    const fs::path shared_root = from / "drive_c" / "windows";
    for (auto it = fs::recursive_directory_iterator(from, code); !code && it != fs::recursive_directory_iterator();
         it.increment(code)) {
        const fs::path source = it->path();
        const fs::path target = to / source.lexically_relative(from);
        // symlink_status describes the link itself. Plain status would report the link's target,
        // and a link to a folder would pass for an ordinary directory.
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            // Of the drives only c:, the prefix's own; every other link (the
            // user's folders lead to $HOME) becomes an empty directory, so
            // nothing a program does in the prefix reaches the host's files.
            if (source.parent_path().filename() == "dosdevices") {
                // The other drive links are dropped without a replacement. create_scenario_prefix
                // relies on that when it maps its own letters and checks that z: is gone.
                if (source.filename() == "c:")
                    fs::create_directory_symlink(fs::read_symlink(source), target, code);
            } else {
                fs::create_directory(target, code);
            }
        } else if (fs::is_directory(status)) {
            fs::create_directory(target, code);
        } else {
            // A hard link is the same file under another name, so writing into it in place would
            // alter the template and each copy at once. That is why both conditions must hold: the
            // file lies under the windows directory and is at least 32768 bytes long. A registry
            // file, which Wine does rewrite, lies outside that directory.
            const bool shared =
                has_prefix(source.string(), shared_root.string().c_str()) && it->file_size() >= SHARED_FILE_MIN_SIZE;
            if (shared)
                fs::create_hard_link(source, target, code);
            if (!shared || code) {  // another file system: copy after all
                code.clear();
                fs::copy_file(source, target, code);
            }
        }
        if (code) {
            error = "copying " + source.string() + ": " + code.message();
            return false;
        }
    }
    // Reached with an error only when the directory walk itself failed, at its start or while
    // advancing; errors on single entries have returned above.
    if (code)
        error = "reading the template prefix: " + code.message();
    return !code;
}

// Debian's Wine does not look for its own fonts (package fonts-wine) where
// they are installed; every prefix looks in its Fonts directory, so they are
// copied there. Without Marlett the caption buttons show letters.
bool add_wine_fonts(const std::string& prefix)
{
    // When the font directory does not exist, the iterator starts at its end and the function
    // succeeds with nothing copied. Only a font that is there and cannot be copied counts as a
    // failure. Fonts the prefix already has are kept.
    std::error_code code;
    const fs::path fonts = prefix + "/drive_c/windows/Fonts";
    fs::create_directories(fonts, code);
    for (const fs::directory_entry& font : fs::directory_iterator("/usr/share/wine/fonts", code)) {
        fs::copy_file(font.path(), fonts / font.path().filename(), fs::copy_options::skip_existing, code);
        if (code)
            return false;
    }
    return true;  // none to copy is no error: the captions are only less pretty
}

// The template prefix, made once per Wine version. Several runs may share a
// work directory, so it is made under a lock and moved into place whole.
bool prepare_template(wine_environment& environment, std::string& error)
{
    // True means template_prefix holds a complete template whose stamp matches this Wine and this
    // recipe. It is built beside its final place and stamped last, so a run killed halfway leaves
    // nothing that a later run would take for finished.
    std::string version;
    if (!run_helper({environment.wine64, "--version"}, wine_variables("", ""), WINESERVER_TIMEOUT_MS, &version, -1) ||
        version.empty()) {
        error = environment.wine64 + " --version did not answer";
        return false;
    }
    // A template is remade when Wine or the way it is made changes.
    version += TEMPLATE_RECIPE;
    environment.template_prefix = environment.work_dir + "/prefix-template";
    const std::string stamp_path = environment.template_prefix + "/e2e-wine-version";

    const std::string lock_path = environment.work_dir + "/prefix-template.lock";
    const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0) {
        error = "cannot open " + lock_path + ": " + strerror(errno);
        return false;
    }
    // flock has no timeout, so it is tried without blocking every 100 ms. The kernel drops the
    // lock when its holder dies, so waiting this long means a live run. The limit grows with
    // emulation because that run may be filling its 32-bit half.
    const long long deadline = now_ms() + WINEBOOT_TIMEOUT_MS * i386_wait_factor(environment.way);
    while (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (now_ms() >= deadline) {
            close(lock_fd);
            error = "another run held " + lock_path + " for too long";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    const bool needs_32_bit_half = environment.way != i386_way::none;
    // The stamp does not tell whether the 32-bit half was made, so the file is looked for as well.
    // A template made by a run that needed only 64-bit code is thus remade the first time one
    // needs both.
    bool ready = read_whole_file(stamp_path) == version &&
                 (!needs_32_bit_half || fs::exists(environment.template_prefix + TEMPLATE_32_BIT_HALF));
    if (!ready) {
        std::error_code ignored;
        // The old template has to go now, since a directory cannot be renamed onto one that has
        // contents.
        fs::remove_all(environment.template_prefix, ignored);
        const std::string fresh = environment.template_prefix + ".new-" + std::to_string(getpid());
        fs::remove_all(fresh, ignored);
        const std::string log_path = environment.work_dir + "/prefix-template.log";
        const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::vector<std::string> variables = wine_variables(fresh, "");
        // Filling the 32-bit half runs 32-bit programs (emulated: some 5 minutes).
        const int wineboot_timeout_ms = WINEBOOT_TIMEOUT_MS * i386_wait_factor(environment.way);
        const bool booted =
            run_helper({environment.wine64, "wineboot", "-i"}, variables, wineboot_timeout_ms, nullptr, log_fd) &&
            // Windows the window manager does not manage: with no manager on
            // the virtual display, Wine would wait 2 s for one after every
            // window it hides, each closed message box included.
            run_helper({environment.wine64, "reg", "add", "HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver", "/v",
                        "Managed", "/t", "REG_SZ", "/d", "N", "/f"},
                       variables, WINEBOOT_TIMEOUT_MS, nullptr, log_fd) &&
            // Classic controls, as Windows draws them for a program without
            // a visual-styles manifest. Wine's default theme would draw every
            // progress bar in its own colour, whatever colour the program set.
            run_helper({environment.wine64, "reg", "add",
                        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager", "/v",
                        "ThemeActive", "/t", "REG_SZ", "/d", "0", "/f"},
                       variables, WINEBOOT_TIMEOUT_MS, nullptr, log_fd) &&
            // The server writes the registry when it exits.
            run_helper({environment.wineserver, "-w"}, variables, WINEBOOT_TIMEOUT_MS, nullptr, log_fd);
        if (log_fd >= 0)
            close(log_fd);
        // The names depend on the prefix as it stands at this path, so this comes before it is
        // either moved or deleted.
        remove_server_directories(server_directories(fresh));
        // The helper's exit status is not taken as proof. The registry file shows that the server
        // wrote its state out, and the system directories show that the prefix was really filled.
        if (!booted || !fs::exists(fresh + "/system.reg") || !fs::exists(fresh + "/drive_c/windows/system32") ||
            (needs_32_bit_half && !fs::exists(fresh + TEMPLATE_32_BIT_HALF))) {
            run_helper({environment.wineserver, "-k"}, variables, WINESERVER_TIMEOUT_MS, nullptr, -1);
            fs::remove_all(fresh, ignored);
            error = "wineboot -i could not make a prefix (see " + log_path + ")";
        } else if (!add_wine_fonts(fresh)) {
            error = "cannot copy Wine's fonts into the template prefix";
        } else if (!write_whole_file(fresh + "/e2e-wine-version", version)) {
            error = "cannot write the template's version stamp";
        } else {
            // Both names lie in the work directory, so this is one rename within a file system:
            // the template appears whole or not at all.
            fs::rename(fresh, environment.template_prefix, ignored);
            ready = !ignored;
            if (!ready)
                error = "cannot move the new template prefix into place: " + ignored.message();
        }
    }
    flock(lock_fd, LOCK_UN);
    close(lock_fd);
    return ready;
}

bool start_xvfb(wine_environment& environment, std::string& error)
{
    // On success display holds the number Xvfb reported and xvfb_pid the process that
    // stop_wine_environment must end. The pipe serves for that one number and is closed once it
    // has been read.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = "pipe: " + std::string(strerror(errno));
        return false;
    }
    const std::string log_path = environment.work_dir + "/xvfb.log";
    const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string xvfb = find_program("Xvfb", {});
    if (xvfb.empty()) {
        error = "Xvfb is not installed (scripts/deps installs it)";
        return false;
    }
    child_setup setup;
    setup.output_fd = log_fd;
    setup.error_fd = log_fd;
    setup.extra_fd = pipe_fds[1];
    setup.death_signal = SIGTERM;  // lets it remove its socket and lock
    // -displayfd: Xvfb picks a free display itself and tells us its number.
    environment.xvfb_pid =
        spawn({xvfb, "-displayfd", std::to_string(pipe_fds[1]), "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
              wine_variables("", ""), setup);
    // With our copy of the write end closed, an Xvfb that dies early ends the loop below at once
    // instead of after the full 15 seconds.
    close(pipe_fds[1]);
    if (log_fd >= 0)
        close(log_fd);
    std::string number;
    const long long deadline = now_ms() + XVFB_TIMEOUT_MS;
    char c;
    // Reads up to the newline, because a number without it may be incomplete: "1" could be the
    // start of "12". The line "99" and its newline become the display ":99".
    while (number.find('\n') == std::string::npos) {
        pollfd wait_fd = {pipe_fds[0], POLLIN, 0};
        const long long left = deadline - now_ms();
        if (left <= 0 || poll(&wait_fd, 1, static_cast<int>(left)) <= 0 || read(pipe_fds[0], &c, 1) != 1)
            break;
        number += c;
    }
    close(pipe_fds[0]);
    if (number.empty() || number.back() != '\n') {
        stop_wine_environment(environment);
        error = "Xvfb did not start within " + std::to_string(XVFB_TIMEOUT_MS) + " ms (see " + log_path + ")";
        return false;
    }
    number.pop_back();
    environment.display = ":" + number;
    return true;
}

std::string sanitized(const std::string& name)
{
    // Keeps ASCII letters and digits in the C locale, so "Suite/Case_1" becomes "Suite-Case-1" and
    // stays a single directory name. Different names can become equal here; the random suffix from
    // mkdtemp keeps their directories apart.
    std::string out;
    for (char c : name)
        out += isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return out;
}

// Windows-1252 to UTF-8, as Wine names host files.
std::string ansi_to_utf8(const std::string& ansi)
{
    // Only the bytes 0x80 to 0x9F need the table; the others equal their code points. Byte 0x80
    // looks up 0x20AC and comes out as E2 82 AC, byte 0xE9 stays 0xE9 and becomes C3 A9. No value
    // goes beyond 0xFFFF, so three bytes are enough.
    static const unsigned short high_controls[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                                     0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    std::string out;
    for (unsigned char c : ansi) {
        unsigned code = c >= 0x80 && c < 0xA0 ? high_controls[c - 0x80] : c;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

void snapshot_into(const fs::path& base, const fs::path& directory, disk_snapshot& snapshot)
{
    // Keys are relative to base, so snapshots of one drive taken at different times can be
    // compared. lstat keeps links as links: they are recorded by their target and not entered, so
    // a link to a parent directory cannot cause endless recursion. An entry that vanishes before
    // it is examined is left out.
    std::error_code code;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, code)) {
        struct stat info;
        if (lstat(entry.path().c_str(), &info) != 0)
            continue;
        disk_entry item{'f', static_cast<unsigned>(info.st_mode & 07777), ""};
        if (S_ISLNK(info.st_mode)) {
            item.type = 'l';
            item.contents = fs::read_symlink(entry.path(), code).string();
        } else if (S_ISDIR(info.st_mode)) {
            item.type = 'd';
        } else {
            item.contents = read_whole_file(entry.path().string());
        }
        snapshot[entry.path().lexically_relative(base).string()] = item;
        if (item.type == 'd')
            snapshot_into(base, entry.path(), snapshot);
    }
}

// Two programs started at once in a fresh prefix each start a server, and
// under load the loser can give up connecting and end at once ("could not
// connect to the server"). Started alone, the server is up when `wineserver
// -p` returns, and stays until the scenario's `wineserver -k`; it writes what
// it reports (WINEDEBUG=+server) to the scenario's log.
bool start_prefix_server(const wine_environment& environment, scenario_prefix& scenario, std::string& error)
{
    // A trace gets a file of its own, emptied first. The ordinary log is opened for appending,
    // because the programs of the scenario write to the same file.
    const bool traced = !scenario.server_trace_path.empty();
    const int log_fd = traced ? open(scenario.server_trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                              : open(scenario.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<std::string> command = {environment.wineserver, "-p"};
    if (traced)
        command.push_back("-d1");
    // The server is given the same load order, locale and wait factor that start_program gives the
    // programs. server_started is set from the result, so after a failure the next start_program
    // tries again.
    scenario.server_started = run_helper(command,
                                         wine_variables(scenario.prefix, environment.display, scenario.dll_load_order,
                                                        scenario.locale, scenario.wait_factor),
                                         WINESERVER_TIMEOUT_MS * scenario.wait_factor, nullptr, log_fd);
    if (log_fd >= 0)
        close(log_fd);
    if (!scenario.server_started)
        error = "the prefix's wineserver did not start (see " +
                (traced ? scenario.server_trace_path : scenario.log_path) + ")";
    return scenario.server_started;
}

// Relative to a build directory. Called with the argument "bits", it has to end with status 32 to
// count as having run as 32-bit code.
const char* const BITS_PROBE = "tests/e2e/e2e-sample.exe";
const int BITS_PROBE_TIMEOUT_MS = 20000;

// probe_32_bit_code in the prefix probe, which the caller removes.
bool run_bits_probe(const wine_environment& environment, const std::string& program_path, scenario_prefix& probe,
                    std::string& reason, std::string& error)
{
    // There are three outcomes. False with error means the trial could not be carried out; true
    // with a reason means it ran and 32-bit code does not work; true with the reason left empty
    // means it does. The caller may fall back to the 64-bit build only in the second case.
    if (!create_scenario_prefix(environment, "32-bit-probe", "", probe, error))
        return false;
    std::error_code code;
    fs::copy_file(program_path, probe.prefix + "/drive_c/e2e/probe.exe", code);
    if (code) {
        error = "cannot copy " + program_path + " into the prefix: " + code.message();
        return false;
    }
    running_program program;
    if (!start_program(environment, probe, {"C:\\e2e\\probe.exe", "bits"}, probe.prefix + "/drive_c", false, program,
                       error))
        return false;
    const int timeout_ms = BITS_PROBE_TIMEOUT_MS * i386_wait_factor(environment.way);
    if (!wait_for_exit(program, timeout_ms)) {
        reason = "Wine did not finish the 32-bit test program within " + std::to_string(timeout_ms / 1000) + " s";
    } else if (program.exit_status != 32) {
        // Wine's own last words, e.g. that it cannot find its 32-bit loader.
        std::string said = log_tail(probe);
        // Keeps the last line that is not blank: from "first", "second" and an empty line,
        // "second" remains. When there is no newline, find_last_of returns npos, and adding 1
        // wraps to 0, which keeps the whole text.
        while (!said.empty() && isspace(static_cast<unsigned char>(said.back())))
            said.pop_back();
        said = said.substr(said.find_last_of('\n') + 1);
        reason = "Wine did not run the 32-bit test program as 32-bit code (exit status " +
                 std::to_string(program.exit_status) + (said.empty() ? "" : ": " + said) +
                 "; scripts/deps installs wine32:i386)";
    }
    return true;
}

// The way 32-bit code runs, chosen before anything starts: emulation must
// be entered while we have one thread, and the template needs its 32-bit
// half wherever 32-bit code runs. E2E_BUILD=win64 takes the 64-bit build
// without trying; E2E_BUILD=win32 makes a failure an error, and runs every
// scenario on the 32-bit build however its code runs.
bool choose_way(wine_environment& environment, wine_use use, const std::string& wanted, std::string& error)
{
    if (!wanted.empty() && wanted != "win32" && wanted != "win64") {
        error = "E2E_BUILD is " + wanted + ": it takes win32 or win64";
        return false;
    }
    // Both directories start at the 64-bit build, which needs no proof. choose_builds moves them
    // to the 32-bit one later, once a prefix and a display exist to try it in.
    environment.build_dir = environment.deliverable_dir = environment.win64_dir;
    if (wanted == "win64") {
        environment.deliverable_not_run = "E2E_BUILD=win64 asked for the 64-bit build";
        return true;
    }
    const char* forced = getenv("E2E_WAY");
    i386_choice choice;
    if (!choose_i386_way(forced ? forced : "", use != wine_use::bench, WINE_I386_LOADER, QEMU_I386,
                         system_i386_probes(), choice, error))
        return false;
    environment.way = choice.way;
    environment.why_not_native = choice.why_not_native;
    // Emulated, a 32-bit Wine process starts by reserving the address space
    // above 2 GiB in 64 KiB pieces, none of which the emulator grants where
    // it wants them: some 65,000 emulated calls, a minute and more at every
    // start. With the emulated address space ending at 0x88000000 (its stack
    // then below) Wine has only 128 MiB above 2 GiB to try: the start takes
    // seconds. A program that is not large-address-aware, as the installer,
    // gets its 2 GiB as on Windows.
    if (choice.way == i386_way::emulated)
        setenv("QEMU_RESERVED_VA", "0x88000000", 1);
    // A way is only a candidate here; choose_builds still has to see the sample run.
    // QEMU_RESERVED_VA was set in our own environment so that wine_variables hands it to each Wine
    // started from now on, wineboot included.
    if (choice.way != i386_way::none)
        return true;
    if (wanted == "win32") {
        error = "E2E_BUILD=win32, but " + choice.why_none;
        return false;
    }
    environment.deliverable_not_run = choice.why_none;
    return true;
}

// The 32-bit build when Wine runs its sample as 32-bit code, else the 64-bit one.
bool choose_builds(wine_environment& environment, wine_use use, const std::string& wanted, std::string& error)
{
    // deliverable_dir is the 32-bit build wherever that runs, while build_dir is what the bulk of
    // the scenarios use. Emulated, build_dir normally stays at the 64-bit build, which keeps those
    // scenarios at native speed; E2E_BUILD=win32 or a demo moves it as well. Natively both are the
    // 32-bit build.
    if (environment.way == i386_way::none)
        return true;
    if (environment.way == i386_way::emulated && use == wine_use::tests_of_the_64_bit_build_when_emulated) {
        environment.deliverable_dir = environment.win32_dir;  // unproven, and used by none of the run's scenarios
        return true;
    }
    // A build that was not made is an error, not a reason to fall back: the machine could run it,
    // and a quiet switch to 64 bits would hide that it was left untested.
    if (!fs::exists(environment.win32_dir + "/" + BITS_PROBE)) {
        error = environment.win32_dir + "/" + BITS_PROBE +
                " is missing: build the win32 preset first (cmake --preset win32 && cmake --build --preset win32)";
        return false;
    }
    std::string reason;
    if (!probe_32_bit_code(environment, environment.win32_dir + "/" + BITS_PROBE, reason, error))
        return false;
    const bool all_on_win32 = wanted == "win32";
    if (!reason.empty()) {
        if (all_on_win32) {
            error = "E2E_BUILD=win32, but " + reason;
            return false;
        }
        // With the way back at none, the rest of the run treats 32-bit code as unavailable, and
        // deliverable_not_run keeps the reason for the report.
        environment.way = i386_way::none;
        environment.deliverable_not_run = reason;
        return true;
    }
    environment.deliverable_dir = environment.win32_dir;
    if (environment.way == i386_way::native || all_on_win32 || use == wine_use::demo)
        environment.build_dir = environment.win32_dir;
    return true;
}

}  // namespace

bool start_wine_environment(const std::string& win32_dir, const std::string& win64_dir, const std::string& work_dir,
                            wine_use use, wine_environment& environment, std::string& error, const std::string& display)
{
    environment.win32_dir = win32_dir;
    environment.win64_dir = win64_dir;
    environment.work_dir = work_dir;
    const std::vector<std::string> wine_directories = {"/usr/lib/wine", "/usr/lib64/wine", "/opt/wine-stable/bin"};
    environment.wine64 = find_program("wine64", wine_directories);
    environment.wineserver = find_program("wineserver", wine_directories);
    if (environment.wine64.empty() || environment.wineserver.empty()) {
        error = "wine64 or wineserver is not installed (scripts/deps installs them)";
        return false;
    }
    // E2E_BUILD: the build asked for, read once for both choices.
    const char* asked = getenv("E2E_BUILD");
    const std::string wanted_build = asked ? asked : "";
    // This must precede everything that could start a thread, and the template, whose contents
    // depend on the way chosen.
    if (!choose_way(environment, use, wanted_build, error))
        return false;
    // A driver that died must not take us with it when we write to it.
    signal(SIGPIPE, SIG_IGN);
    std::error_code code;
    fs::create_directories(work_dir + "/scenarios", code);
    if (code) {
        error = "cannot create " + work_dir + "/scenarios: " + code.message();
        return false;
    }
    // Runs after the scenarios directory is known to exist and before this run puts anything of
    // its own there.
    remove_abandoned_scenarios(environment.wineserver, work_dir + "/scenarios");
    if (!prepare_template(environment, error))
        return false;
    // A display given by the caller stays the caller's: no xvfb_pid is recorded for it, so
    // stopping the environment leaves it running.
    if (display.empty()) {
        if (!start_xvfb(environment, error))
            return false;
    } else {
        environment.display = display;
    }
    // Comes last because the trial is a real scenario: it copies the template and opens the
    // display. A failure therefore has an Xvfb to stop, which the earlier failures do not.
    if (!choose_builds(environment, use, wanted_build, error)) {
        stop_wine_environment(environment);
        return false;
    }
    return true;
}

bool probe_32_bit_code(const wine_environment& environment, const std::string& program_path, std::string& reason,
                       std::string& error)
{
    scenario_prefix probe;
    std::string failure;
    // The trial prefix is removed whatever the outcome, even one only half made. The reason was
    // already taken from its log, which is deleted with it. error is written only on failure, so a
    // successful trial leaves the caller's text alone.
    const bool probed = run_bits_probe(environment, program_path, probe, reason, failure);
    remove_scenario_prefix(environment, probe, false);
    if (!probed)
        error = failure;
    return probed;
}

int wait_factor(const wine_environment& environment, const std::string& build_dir)
{
    // The factor belongs to a build, not to the run: the 64-bit build keeps its normal limits even
    // when the 32-bit one is emulated beside it.
    return build_dir == environment.win32_dir ? i386_wait_factor(environment.way) : 1;
}

std::string build_description(const wine_environment& environment, const std::string& build_dir)
{
    const std::string name = "build/" + fs::path(build_dir).filename().string();
    if (build_dir != environment.win32_dir)
        return "the 64-bit build (" + name + ")";
    if (environment.way == i386_way::native)
        return "the 32-bit deliverable (" + name + "), natively through WoW64";
    return "the 32-bit deliverable (" + name + ") through WoW64, its i386 code emulated by " + QEMU_I386 +
           " in a private binfmt_misc, " + std::to_string(i386_wait_factor(environment.way)) + " times every wait (" +
           environment.why_not_native + ")";
}

void stop_wine_environment(wine_environment& environment)
{
    if (environment.xvfb_pid > 0) {
        // SIGTERM gives Xvfb the chance to remove its socket and lock file; after 15 seconds
        // wait_child kills it. The id is then reset, so a second call does nothing and cannot
        // signal a process that was given the same number later.
        kill(environment.xvfb_pid, SIGTERM);
        wait_child(environment.xvfb_pid, XVFB_TIMEOUT_MS, nullptr);
        environment.xvfb_pid = -1;
    }
}

bool create_scenario_prefix(const wine_environment& environment, const std::string& name, const std::string& letters,
                            scenario_prefix& scenario, std::string& error)
{
    // The process id comes first because remove_abandoned_scenarios reads it back to tell whether
    // the owner still lives. mkdtemp replaces the six X in place, so afterwards the string is the
    // real path.
    std::string pattern =
        environment.work_dir + "/scenarios/" + std::to_string(getpid()) + "-" + sanitized(name) + "-XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        error = "mkdtemp " + pattern + ": " + strerror(errno);
        return false;
    }
    scenario.root = pattern;
    // Set before the copy starts, because remove_scenario_prefix does nothing while prefix is
    // empty. A copy that fails halfway can thus still be cleaned up.
    scenario.prefix = scenario.root + "/prefix";
    scenario.log_path = scenario.root + "/wine.log";
    if (!copy_prefix(environment.template_prefix, scenario.prefix, error))
        return false;

    // copy_prefix kept only c:; the letters asked for go to our directories.
    std::error_code code;
    const fs::path devices = scenario.prefix + "/dosdevices";
    for (char letter : letters) {
        // The letter "D" gives the directory drives/D, the link "d:", as Wine wants it in lower
        // case, and the key 'D' that host_path looks up. The letter C fails here, since its link
        // came with the copy.
        const std::string directory = scenario.root + "/drives/" + letter;
        fs::create_directories(directory, code);
        const std::string device = std::string(1, static_cast<char>(tolower(letter))) + ":";
        fs::create_symlink(directory, devices / device, code);
        if (code) {
            error = "cannot map " + device + ": " + code.message();
            return false;
        }
        scenario.drives[static_cast<char>(toupper(letter))] = directory;
    }
    // Wine normally maps z: to the root of the host's file system. A program under test may delete
    // whole directories, so a prefix where that drive is still reachable is refused.
    if (fs::exists(devices / "z:")) {
        error = "z: is still mapped in " + devices.string();
        return false;
    }
    fs::create_directories(scenario.prefix + "/drive_c/e2e", code);
    return !code;
}

std::string host_path(const scenario_prefix& scenario, const std::string& windows_path)
{
    // Takes a path with a drive, as "D:\Product\a.txt", which becomes the directory of D followed
    // by "/Product/a.txt". An unmapped letter or a path without a drive gives an empty string.
    // Upper and lower case are kept, so the name must be spelled as it is on the host.
    if (windows_path.size() < 2 || windows_path[1] != ':')
        return "";
    const char letter = static_cast<char>(toupper(static_cast<unsigned char>(windows_path[0])));
    std::string base;
    if (letter == 'C') {
        base = scenario.prefix + "/drive_c";
    } else {
        auto drive = scenario.drives.find(letter);
        if (drive == scenario.drives.end())
            return "";
        base = drive->second;
    }
    std::string rest = ansi_to_utf8(windows_path.substr(2));
    // Replacing after the conversion is sound because each byte of a multi-byte UTF-8 character is
    // 0x80 or more, so none can be mistaken for a backslash.
    for (char& c : rest)
        if (c == '\\')
            c = '/';
    return base + rest;
}

void remove_scenario_prefix(const wine_environment& environment, scenario_prefix& scenario, bool keep_files)
{
    if (scenario.prefix.empty())
        return;
    const std::vector<std::string> variables =
        wine_variables(scenario.prefix, environment.display, "", scenario.locale);
    // Worked out before anything ends or is deleted, since it reads the prefix's inode and its
    // "wineserver" file.
    const std::vector<std::string> server_directories_of_prefix = server_directories(scenario.prefix);
    run_helper({environment.wineserver, "-k"}, variables, WINESERVER_TIMEOUT_MS, nullptr, -1);
    run_helper({environment.wineserver, "-w"}, variables, WINESERVER_TIMEOUT_MS, nullptr, -1);
    for (pid_t pid : scenario.children) {
        int status;
        // 0: still our unreaped child, so its id is still its own.
        if (waitpid(pid, &status, WNOHANG) == 0 && !wait_child(pid, REAP_TIMEOUT_MS, nullptr))
            kill(pid, SIGKILL);
    }
    scenario.children.clear();
    // The scenario owns both pipe ends of each piped program. The numbers in a running_program are
    // copies: closing them elsewhere would make this close hit whatever descriptor has taken the
    // number since.
    for (int fd : scenario.pipe_fds)
        close(fd);
    scenario.pipe_fds.clear();
    remove_server_directories(server_directories_of_prefix);
    std::error_code ignored;
    if (!keep_files)
        fs::remove_all(scenario.root, ignored);
    // An empty prefix marks the scenario as removed, which makes a second call harmless. With
    // keep_files the directory and its log stay for inspection.
    scenario.prefix.clear();
    scenario.server_started = false;
}

bool start_program(const wine_environment& environment, scenario_prefix& scenario,
                   const std::vector<std::string>& command_line, const std::string& working_directory, bool piped,
                   running_program& program, std::string& error)
{
    // The server comes up with the first program, not with the prefix, so a test can still set the
    // locale, load order or trace path after create_scenario_prefix.
    if (!scenario.server_started && !start_prefix_server(environment, scenario, error))
        return false;
    int to_program[2] = {-1, -1}, from_program[2] = {-1, -1};
    if (piped && (pipe2(to_program, O_CLOEXEC) != 0 || pipe2(from_program, O_CLOEXEC) != 0)) {
        error = "pipe: " + std::string(strerror(errno));
        return false;
    }
    const int log_fd = open(scenario.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::vector<std::string> variables = wine_variables(
        scenario.prefix, environment.display, scenario.dll_load_order, scenario.locale, scenario.wait_factor);
    child_setup setup;
    setup.working_directory = working_directory;
    // Without pipes this is -1, and the program reads from /dev/null. Its output then goes to the
    // log, while its standard error goes there in both cases and never mixes with the lines that
    // read_line returns.
    setup.input_fd = to_program[0];
    setup.output_fd = piped ? from_program[1] : log_fd;
    setup.error_fd = log_fd;
    std::vector<std::string> arguments = {environment.wine64};
    arguments.insert(arguments.end(), command_line.begin(), command_line.end());
    // Clears what an earlier use of the same object left behind, above all unread text and the
    // exited flag, which would make wait_for_exit return at once.
    program = running_program();
    program.pid = spawn(arguments, variables, setup);
    if (log_fd >= 0)
        close(log_fd);
    if (piped) {
        // The child's ends are closed here so that each side can see the other go: read_line gets
        // the end of the output and write_line an error, instead of waiting on a pipe we hold open
        // ourselves.
        close(to_program[0]);
        close(from_program[1]);
        program.input_fd = to_program[1];
        program.output_fd = from_program[0];
        scenario.pipe_fds.push_back(program.input_fd);
        scenario.pipe_fds.push_back(program.output_fd);
    }
    if (program.pid < 0) {
        error = "fork: " + std::string(strerror(errno));
        return false;
    }
    // True means that the fork worked. A Wine that could not be executed shows later as exit
    // status 127, and a wrong working directory as 126.
    scenario.children.push_back(program.pid);
    return true;
}

bool wait_for_exit(running_program& program, int timeout_ms)
{
    // Unlike wait_child this does not kill on timeout, so a caller can look at the hung program
    // and wait again. A child can be reaped only once; the flag makes later calls return the
    // stored result instead of failing.
    if (program.exited)
        return true;
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(program.pid, &status, WNOHANG);
        if (done == program.pid) {
            program.exited = true;
            // The host passes on only the low 8 bits of a status: 112 arrives as 112, but 256
            // would arrive as 0.
            program.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (done < 0 || now_ms() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool read_line(running_program& program, int timeout_ms, std::string& line)
{
    // What was read beyond the first newline stays in program.unread, and so does an incomplete
    // line when time runs out, so the next call goes on from there. From "ok\r\nnext" it returns
    // "ok" and keeps "next". Text without a final newline is not returned when the output ends.
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        const size_t end = program.unread.find('\n');
        if (end != std::string::npos) {
            line = program.unread.substr(0, end);
            program.unread.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        pollfd wait_fd = {program.output_fd, POLLIN, 0};
        const long long left = deadline - now_ms();
        if (program.output_fd < 0 || left <= 0 || poll(&wait_fd, 1, static_cast<int>(left)) <= 0)
            return false;
        char buffer[4096];
        const ssize_t count = read(program.output_fd, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        program.unread.append(buffer, static_cast<size_t>(count));
    }
}

bool write_line(running_program& program, const std::string& line)
{
    // A pipe may take only part of the text, hence the loop. If the reader has died, write fails
    // and the result is false, because start_wine_environment has SIGPIPE ignored. A program
    // without pipes has input_fd -1 and also gives false.
    const std::string text = line + "\n";
    size_t written = 0;
    while (program.input_fd >= 0 && written < text.size()) {
        const ssize_t count = write(program.input_fd, text.data() + written, text.size() - written);
        if (count <= 0)
            return false;
        written += static_cast<size_t>(count);
    }
    return written == text.size();
}

bool save_screenshot(const wine_environment& environment, int x, int y, int width, int height,
                     const std::string& png_path, std::string& error)
{
    const std::string import = find_program("import", {});
    if (import.empty()) {
        error = "ImageMagick's import is not installed (scripts/deps installs it)";
        return false;
    }
    const std::string area =
        std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
    // The picture is written under another name and then moved, so png_path does not hold half an
    // image if import is stopped. The name still ends in .png, because ImageMagick takes the
    // format from the extension.
    const std::string partial = png_path + ".part.png";
    if (!run_helper({import, "-window", "root", "-crop", area, "+repage", partial},
                    wine_variables("", environment.display), SCREENSHOT_TIMEOUT_MS, nullptr, -1)) {
        error = "import could not take the screenshot " + png_path;
        return false;
    }
    std::error_code code;
    fs::rename(partial, png_path, code);
    if (code)
        error = "cannot move the screenshot to " + png_path + ": " + code.message();
    return !code;
}

std::string log_tail(const scenario_prefix& scenario)
{
    const std::string log = read_whole_file(scenario.log_path);
    // The last 2000 bytes, counted without regard to lines, so the text after the dots may begin
    // in the middle of one.
    return log.size() > 2000 ? "..." + log.substr(log.size() - 2000) : log;
}

disk_snapshot snapshot_directory(const std::string& directory)
{
    disk_snapshot snapshot;
    snapshot_into(directory, directory, snapshot);
    return snapshot;
}

std::string describe_differences(const disk_snapshot& before, const disk_snapshot& after)
{
    // An empty result means that the snapshots are equal. A renamed file shows up twice, as
    // removed under its old path and added under the new one.
    std::string differences;
    for (const auto& [path, entry] : before) {
        auto found = after.find(path);
        if (found == after.end())
            differences += "removed: " + path + "\n";
        else if (!(found->second == entry))
            differences += "changed: " + path + "\n";
    }
    for (const auto& [path, entry] : after)
        if (!before.count(path))
            differences += "added: " + path + "\n";
    return differences;
}

std::string read_proc_file(const std::string& path)
{
    // Files in /proc report a size of 0, so this reads until nothing more comes. A process that
    // has ended, or one we may not look at, gives an empty string, which the callers treat as no
    // match.
    std::string contents;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return contents;
    char buffer[4096];
    for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;)
        contents.append(buffer, static_cast<size_t>(count));
    close(fd);
    return contents;
}

std::vector<pid_t> prefix_processes(const std::string& prefix)
{
    std::vector<pid_t> found;
    // A process is found by the environment it was started with, which the programs and the server
    // inherit. This also finds processes that are not our direct children.
    const std::string wanted = "WINEPREFIX=" + prefix;
    std::error_code code;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", code)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string environment = read_proc_file(entry.path().string() + "/environ");
        const size_t at = environment.find(wanted);
        // The entries are separated by zero bytes, and the match has to fill a whole one.
        // Otherwise a search for ".../prefix" would also find a process of ".../prefix2".
        if (at != std::string::npos && (at == 0 || environment[at - 1] == '\0') &&
            (at + wanted.size() == environment.size() || environment[at + wanted.size()] == '\0'))
            found.push_back(static_cast<pid_t>(atol(name.c_str())));
    }
    return found;
}

pid_t find_prefix_process(const std::string& prefix, const std::string& comm)
{
    // The kernel ends comm with a newline and cuts it to 15 characters, so a longer program name
    // has to be passed already cut. 0 means that none was found; with several matches it is the
    // first one listed.
    for (pid_t pid : prefix_processes(prefix))
        if (read_proc_file("/proc/" + std::to_string(pid) + "/comm") == comm + "\n")
            return pid;
    return 0;
}

double cpu_seconds(pid_t pid, pid_t thread)
{
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) +
                                            (thread ? "/task/" + std::to_string(thread) : std::string()) + "/stat");
    // The name in parentheses may itself contain spaces and parentheses, so the fields are counted
    // from the last closing one. Eleven are skipped to reach the user and system time, both in
    // clock ticks: at 100 ticks a second, 120 and 30 make 1.5 seconds.
    const size_t end_of_name = stat.rfind(')');
    unsigned long user = 0, system = 0;
    if (end_of_name == std::string::npos ||
        sscanf(stat.c_str() + end_of_name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
               &system) != 2)
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string describe_prefix_processes(const scenario_prefix& scenario)
{
    // CPU time is sampled twice, one second apart, since a single total cannot tell a thread
    // spinning now from one that was busy earlier. From 3.20 to 4.15 seconds is 0.95 used, which
    // counts as busy; the line is drawn at 0.5.
    struct thread_seen {
        pid_t pid, tid;
        double cpu;
    };
    std::vector<thread_seen> threads;
    for (pid_t pid : prefix_processes(scenario.prefix)) {
        std::error_code code;
        for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", code)) {
            const pid_t tid = static_cast<pid_t>(atol(task.path().filename().c_str()));
            threads.push_back({pid, tid, cpu_seconds(pid, tid)});
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string said = "--- the prefix's threads (process/thread name state wchan syscall, CPU over 1 s) ---\n";
    int spinning = 0, waiting = 0;
    for (const thread_seen& seen : threads) {
        const std::string task = "/proc/" + std::to_string(seen.pid) + "/task/" + std::to_string(seen.tid);
        std::string name = read_proc_file(task + "/comm"), syscall = read_proc_file(task + "/syscall");
        const std::string stat = read_proc_file(task + "/stat");
        // The state letter follows the last closing parenthesis and one space, hence the offset of
        // 2. A thread that has ended since the first sample has no stat file and shows a question
        // mark.
        const size_t end_of_name = stat.rfind(')');
        const char state =
            end_of_name != std::string::npos && end_of_name + 2 < stat.size() ? stat[end_of_name + 2] : '?';
        const double used = cpu_seconds(seen.pid, seen.tid) - seen.cpu;
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        syscall = syscall.substr(0, syscall.find(' '));
        (used >= 0.5 ? spinning : waiting) += 1;
        char line[256];
        snprintf(line, sizeof line, "%d/%d %s %c %s syscall=%s cpu=%.2fs\n", seen.pid, seen.tid, name.c_str(), state,
                 read_proc_file(task + "/wchan").c_str(), syscall.empty() ? "?" : syscall.c_str(), used);
        said += line;
    }
    said += std::to_string(spinning) + " thread(s) busy, " + std::to_string(waiting) + " waiting\n";
    // The programs the scenario started (wine64's processes): a program that
    // ended before a wait for it, and how. WNOWAIT leaves them to be reaped.
    for (pid_t pid : scenario.children) {
        // Zeroed because, with WNOHANG, si_pid remains 0 when the child has nothing to report, and
        // that is how a running program is recognised. Children already reaped make waitid fail
        // and are passed over.
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            continue;
        said += "started program " + std::to_string(pid) +
                (info.si_pid == 0             ? " still runs"
                 : info.si_code == CLD_EXITED ? " ended with status " + std::to_string(info.si_status)
                                              : " was ended by signal " + std::to_string(info.si_status)) +
                "\n";
    }
    return said;
}

std::string emulator_hang(const scenario_prefix& scenario)
{
    for (pid_t pid : prefix_processes(scenario.prefix)) {
        const std::string process = "/proc/" + std::to_string(pid);
        // The arguments in cmdline are separated by zero bytes. Comparing the emulator's path
        // together with that zero byte makes it match the whole first argument, not just the
        // beginning of a longer path.
        if (read_proc_file(process + "/cmdline").compare(0, strlen(QEMU_I386) + 1, std::string(QEMU_I386) + '\0') != 0)
            continue;
        // One map for each process, since descriptor numbers mean something only within their own
        // process.
        std::map<std::string, std::string> readers;  // descriptor -> first thread blocked reading it
        std::error_code code;
        for (const fs::directory_entry& task : fs::directory_iterator(process + "/task", code)) {
            const std::string thread = task.path().filename().string();
            std::string syscall = read_proc_file(task.path().string() + "/syscall");
            unsigned long number = 0, descriptor = 0;
            // "0 0x18 ...": read(2) on descriptor 0x18, blocked.
            if (sscanf(syscall.c_str(), "%lu 0x%lx", &number, &descriptor) != 2 || number != 0)
                continue;
            // The kernel shows the arguments in hexadecimal, but the entries under fd are decimal:
            // 0x18 is looked up as fd/24.
            const std::string fd = std::to_string(descriptor);
            char target[256] = {};
            // readlink does not end its result with a zero byte; the cleared buffer and the size
            // reduced by one make sure there is one. Anything but a pipe is skipped, as two
            // threads may well read the same file or socket.
            if (readlink((process + "/fd/" + fd).c_str(), target, sizeof target - 1) <= 0 ||
                strncmp(target, "pipe:", 5) != 0)
                continue;
            // emplace keeps the first thread entered for a descriptor. A failed insertion
            // therefore means a second thread blocked on the same pipe, and first still names the
            // other one for the message.
            auto [first, inserted] = readers.emplace(fd, thread);
            if (!inserted) {
                std::string name = read_proc_file(process + "/comm");
                while (!name.empty() && name.back() == '\n')
                    name.pop_back();
                return "threads " + first->second + " and " + thread + " of " + name + " (process " +
                       std::to_string(pid) + ") both wait on descriptor " + fd + " (" + target +
                       "), which Wine gives one thread alone: the emulator swapped their thread data";
            }
        }
    }
    // Empty means that no such pair was seen at this moment, not that the prefix is free of other
    // kinds of hang.
    return "";
}
