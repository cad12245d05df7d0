// Every fixed text the installer shows: prompts, notices and status lines.
// Formats are macros, so that each call site passes a literal and the
// compiler checks its arguments (format_text is declared printf-like).
//
// These are the product's own texts and stay byte for byte as they are,
// spellings included: "Remove contains of", "Install software in     ", the
// space before each '?', and every double space are deliberate. Tests and
// the end-to-end driver compare them exactly.
#pragma once

#include "refusal_text.h"  // CORRUPTED_TEXT and OTHER_CODE_PAGE_FORMAT, which mkinstall quotes too

// Notices before the dialogue, each alone in an error box.
#define UNREADABLE_TEXT "Sorry but this file cannot be read"
#define NO_DRIVE_TEXT "Sorry but this installer must be started from a drive with a letter"
// OTHER_CODE_PAGE_FORMAT (refusal_text.h) is the third.

// The caption of every later box, and the window's title: the product name.
#define CAPTION_FORMAT "%s installation"

// The dialogue: product name and drive letter.
#define CURRENT_DRIVE_QUESTION_FORMAT "Install %s in current drive %c: ?\n"
#define DRIVE_QUESTION_FORMAT "Install %s in drive %c: ?\n"
// Drive letter and recreate directory; appended to the confirmation when
// there is a recreate directory.
#define RECREATE_LINE_FORMAT "\n* Remove and create  \"%c:%s\""
// Product name, drive and target directory twice, the recreate line.
#define CONFIRMATION_FORMAT                                                                                            \
    "Be sure that %s is not running. This procedure will :\n\n"                                                        \
    "* Remove contains of  \"%c:%s\"\n"                                                                                \
    "* Install software in     \"%c:%s\"%s\n\n"                                                                        \
    "Do you want to continue ?"

// Errors during the installation: drive letter and path.
#define CANNOT_LIST_DIRECTORY_FORMAT "CANNOT LIST DIRECTORY  %c:%s\n"
#define CANNOT_REMOVE_FILE_FORMAT "CANNOT REMOVE FILE  %c:%s\n"
#define CANNOT_REMOVE_DIRECTORY_FORMAT "CANNOT REMOVE DIRECTORY  %c:%s\n"
#define CANNOT_CREATE_DIRECTORY_FORMAT "CANNOT CREATE DIRECTORY  %c:%s\n"
#define CANNOT_WRITE_FILE_FORMAT "CANNOT WRITE IN FILE  %c:%s\n"
// Chunk size, drive letter and path.
#define CANNOT_WRITE_BYTES_FORMAT "CANNOT WRITE  %d  bytes IN FILE  %c:%s\n"

// Checks after the confirmation, before anything is deleted: each ends the
// installer with nothing changed.
// Drive letter and the installer's own drive-relative path.
#define INSTALLER_INSIDE_FORMAT                                                                                        \
    "CANNOT REMOVE THE RUNNING INSTALLER  %c:%s\n"                                                                     \
    "Start it from outside the directories it empties. Nothing has been changed.\n"
// Drive letter and the path (characters the ANSI code page lacks as '?').
#define CANNOT_REACH_FORMAT                                                                                            \
    "CANNOT REMOVE  %c:%s\n"                                                                                           \
    "Its name or its length cannot be used by this installer. Nothing has been changed.\n"
// Drive letter, the link's path and where it leads; the second without
// the destination, when the system does not tell it.
#define LINK_IN_PATH_FORMAT                                                                                            \
    "CANNOT INSTALL THROUGH A LINK  %c:%s\n"                                                                           \
    "It leads to %s. Another user may have made it. Nothing has been changed.\n"
#define LINK_IN_PATH_UNKNOWN_FORMAT                                                                                    \
    "CANNOT INSTALL THROUGH A LINK  %c:%s\n"                                                                           \
    "It is a link, a junction or a mount point. Another user may have made it. Nothing has been changed.\n"
// Drive letter and the link's path.
#define CANNOT_REMOVE_LINK_FORMAT                                                                                      \
    "CANNOT REMOVE THE LINK  %c:%s\n"                                                                                  \
    "This system would delete what it leads to, not the link. Nothing has been changed.\n"
// Drive letter and the entry's path.
#define NO_IDENTITY_FORMAT                                                                                             \
    "CANNOT REMOVE  %c:%s\n"                                                                                           \
    "Its volume gives it no identity of its own, so this installer cannot make sure that it removes this very "        \
    "entry. Nothing has been changed.\n"
// Drive letter and the kilobytes missing.
#define NOT_ENOUGH_SPACE_FORMAT                                                                                        \
    "CANNOT INSTALL ON DRIVE  %c:\n"                                                                                   \
    "%d KB more free space is needed. Nothing has been changed.\n"

// Drive letter, the folder's path and its owner.
#define FOLDER_OTHERS_MAY_CHANGE_FORMAT                                                                                \
    "CANNOT INSTALL IN A FOLDER OTHERS MAY CHANGE  %c:%s\n"                                                            \
    "Its owner is %s. Another user could change what is installed in it. Nothing has been changed.\n"
// The owner named for a mended recreate directory that holds the target:
// users may still hold it open with the rights it gave them before.
#define MENDED_AROUND_TARGET_OWNER "Administrators, but users may hold it open with the rights it gave them before"

// A compressed installer's decoder needs its window before anything is deleted.
#define NO_MEMORY_TO_DECOMPRESS_TEXT                                                                                   \
    "CANNOT DECOMPRESS THE FILES\n"                                                                                    \
    "There is not enough memory for it. Nothing has been changed.\n"

// During the passes, after something was deleted: drive letter and path.
#define ENTRY_CHANGED_FORMAT                                                                                           \
    "CANNOT REMOVE CHANGED ENTRY  %c:%s\n"                                                                             \
    "It was replaced after it was listed, perhaps by a link. The installation has been stopped.\n"
#define UNEXPECTED_ENTRY_FORMAT                                                                                        \
    "CANNOT INSTALL BESIDE  %c:%s\n"                                                                                   \
    "It appeared in the emptied directory during the installation. The installation has been stopped.\n"
#define NOT_A_DIRECTORY_FORMAT                                                                                         \
    "CANNOT WRITE THROUGH  %c:%s\n"                                                                                    \
    "It is a link or a file, not a directory. The installation has been stopped.\n"

// Status lines: percent, drive letter and path; then the product name.
#define REMOVING_STATUS_FORMAT "%02d %%  Removing %c:%s ..."
#define WRITING_STATUS_FORMAT "%02d %%  Writing  %c:%s ..."
#define SUCCESS_STATUS_FORMAT "%s has been successfully installed. You can now close this window."

// Uninstalling (/uninstall): product name, drive and target directory, the
// recreate directory's line.
#define UNINSTALL_CONFIRMATION_FORMAT                                                                                  \
    "Be sure that %s is not running. This procedure will :\n\n"                                                        \
    "* Remove  \"%c:%s\"%s\n\n"                                                                                        \
    "Do you want to continue ?"
#define UNINSTALL_RECREATE_LINE_FORMAT "\n* Remove  \"%c:%s\""
// Product name and drive letter.
#define NOT_REGISTERED_FORMAT                                                                                          \
    "CANNOT UNINSTALL %s FROM DRIVE  %c:\n"                                                                            \
    "It is not registered there. Nothing has been changed.\n"
// Product name.
#define UNINSTALL_SUCCESS_FORMAT "%s has been successfully removed. You can now close this window."
#define CANNOT_REGISTER_FORMAT                                                                                         \
    "CANNOT REGISTER %s\n"                                                                                             \
    "Its files are installed, but Windows cannot list it among the installed programs.\n"
#define CANNOT_UNREGISTER_FORMAT                                                                                       \
    "CANNOT UNREGISTER %s\n"                                                                                           \
    "Its files are removed, but Windows still lists it among the installed programs.\n"

// The command line (command_line.h): the usage, alone after /? and below the
// reason after an invalid command line.
#define USAGE_TEXT                                                                                                     \
    "Usage: [/quiet | /passive] [/uninstall] [/drive:X] [/log:FILE] [/retry:SECONDS] [/norestart] [/?]\n\n"            \
    "/quiet (or /S): no window, no question. /passive: the progress window only.\n"                                    \
    "/uninstall: remove the installed product instead, where it is registered.\n"                                      \
    "/drive:X: install on drive X, by default the current one.\n"                                                      \
    "/retry:SECONDS: how long locked files are retried, 0 to 3600, by default 30.\n"                                   \
    "/drive: and /retry: need /quiet, /passive or /uninstall.\n"                                                       \
    "/log:FILE: write what happens to FILE.\n"                                                                         \
    "/norestart: accepted; this installer never restarts Windows.\n"
// The argument at fault and why.
#define INVALID_COMMAND_LINE_FORMAT                                                                                    \
    "INVALID COMMAND LINE  %s\n"                                                                                       \
    "%s. Nothing has been changed.\n\n" USAGE_TEXT
// The log's path.
#define LOG_NOT_OPENED_FORMAT                                                                                          \
    "CANNOT OPEN THE LOG  %s\n"                                                                                        \
    "It must be a file of its own, not a link, in a folder that exists and that no other user may change. Nothing "    \
    "has been changed.\n"
// The log's absolute path.
#define LOG_INSIDE_FORMAT                                                                                              \
    "CANNOT WRITE THE LOG IN  %s\n"                                                                                    \
    "It lies in a directory this installation empties. Nothing has been changed.\n"
// Product name.
#define ANOTHER_INSTALLATION_FORMAT                                                                                    \
    "ANOTHER INSTALLATION OF %s IS RUNNING\n"                                                                          \
    "Wait for it to end, then start this one again. Nothing has been changed.\n"
