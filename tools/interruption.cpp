/*
 * Removes unfinished output when a signal or lack of memory ends the program. Callers install the
 * handlers once, then arm the cleanup with a path while it is incomplete and disarm it when it
 * should stay. The paths sit in fixed buffers, so cleanup allocates nothing, and signals can be
 * blocked around steps that must not be split.
 */
#include "interruption.h"

#include "mkinstall.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Read by the handlers: set before armed is, cleared after it is.
char left_behind[4096];
char made_directory[4096];
volatile sig_atomic_t left_is_directory = 0;
volatile sig_atomic_t armed = 0;

// One read of a directory's entries, as getdents64 gives them.
char listing[16384];

// The kernel's record layout: the name starts at byte 19 and runs on past its declared size, and
// length leads to the next record.
struct listed_entry {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

bool is_dot_or_dot_dot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// rm -rf of name in parent, with only the calls a signal handler may make
// (no opendir, no malloc): the listing is read again after each
// subdirectory, whose removal reuses the one buffer.
bool remove_tree_at(int parent, const char* name)
{
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return true;
    // O_NOFOLLOW keeps the removal from descending through a symbolic link into a directory
    // elsewhere.
    const int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return false;
    // Another pass follows only if something was removed, so an entry that cannot be deleted ends
    // the loop.
    for (bool again = true; again;) {
        again = false;
        if (lseek(directory, 0, SEEK_SET) != 0)
            break;
        const long got = syscall(SYS_getdents64, directory, listing, sizeof listing);
        char subdirectory[256] = "";
        for (long at = 0; at < got;) {
            const listed_entry* entry = reinterpret_cast<const listed_entry*>(listing + at);
            at += entry->length;
            if (is_dot_or_dot_dot(entry->name))
                continue;
            if (entry->type != DT_DIR && unlinkat(directory, entry->name, 0) == 0) {
                // An entry that is no directory by type but fails to unlink becomes a candidate
                // for descent below, which also covers file systems that report no type.
                again = true;
            } else if (!subdirectory[0] && strlen(entry->name) < sizeof subdirectory) {
                strcpy(subdirectory, entry->name);
            }
        }
        if (subdirectory[0])
            again = remove_tree_at(directory, subdirectory) || again;
    }
    close(directory);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

void remove_left_behind()
{
    if (!armed)
        return;
    // Cleared first, so a second signal during the removal does not start it again.
    armed = 0;
    if (left_is_directory)
        remove_tree_at(AT_FDCWD, left_behind);
    else
        unlink(left_behind);
    if (made_directory[0])
        rmdir(made_directory);
}

void end_as_signalled(int signal_number)
{
    remove_left_behind();
    // With the default action restored, the raised signal ends the process, and its parent sees
    // that signal as the cause.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Must not return, because operator new would call it again and retry. _exit does not flush stdio,
// hence the explicit flush.
void out_of_memory()
{
    remove_left_behind();
    static const char message[] = "mkinstall: out of memory\n";
    if (write(STDERR_FILENO, message, sizeof message - 1) < 0) {
        // nothing more to say it with
    }
    fflush(stdout);
    _exit(EXIT_FAILED);
}

sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : ENDING_SIGNALS)
        sigaddset(&set, signal_number);
    return set;
}

}  // namespace

void handle_interruptions()
{
    for (const int signal_number : ENDING_SIGNALS)
        signal(signal_number, end_as_signalled);
    std::set_new_handler(out_of_memory);
}

bool remove_if_interrupted(const char* path, bool directory, const char* then_remove_directory)
{
    // Disarmed while the buffers change, so a handler cannot act on a half-copied path. A path too
    // long for its buffer returns false and leaves cleanup disarmed.
    armed = 0;
    const char* made = then_remove_directory ? then_remove_directory : "";
    if (strlen(path) >= sizeof left_behind || strlen(made) >= sizeof made_directory)
        return false;
    strcpy(left_behind, path);
    strcpy(made_directory, made);
    left_is_directory = directory;
    armed = 1;
    return true;
}

void keep_if_interrupted()
{
    armed = 0;
}

// Blocked signals stay pending and arrive once let through. Calls do not nest: one release undoes
// several holds.
void hold_back_interruptions()
{
    const sigset_t set = ending_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void let_interruptions_through()
{
    const sigset_t set = ending_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
