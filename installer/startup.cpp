#include "startup.h"

#include "archive.h"
#include "platform.h"
#include "state.h"

const char CORRUPTED_TEXT[] = "Sorry but this file is corrupted";
static const char UNREADABLE_TEXT[] = "Sorry but this file cannot be read";
static const char NO_DRIVE_TEXT[] = "Sorry but this installer must be started from a drive with a letter";

namespace {

const int DRIVE_COUNT = 32;

int ask(const char* caption, unsigned style)
{
    return platform_prompt(installer_state.message_text, caption, style);
}

bool open_own_file()
{
    char own_path[NAME_BUFFER_SIZE];
    if (!platform_own_path(own_path, sizeof own_path))
        return false;
    installer_state.archive_stream = fopen(own_path, "rb");
    return installer_state.archive_stream != nullptr;
}

bool any_other_drive(uint32_t drives, char current)
{
    for (int number = 0; number < DRIVE_COUNT; ++number)
        if ((drives >> number & 1) && 'A' + number != current)
            return true;
    return false;
}

// Asks for the current drive, then offers the other drives in a cycle until
// one is accepted. With no other drive the current one is asked again, so a
// prompt is always on screen until Yes or Cancel.
bool choose_drive()
{
    installer_state_record& state = installer_state;
    uint32_t drives = 0;
    bool drives_known = false;
    for (;;) {
        format_text(state.message_text, sizeof state.message_text, "Install %s in current drive %c: ?\n",
                    state.product_name, state.drive_letter);
        const int answer = ask(state.window_caption, PROMPT_DRIVE_QUESTION);
        if (answer == ANSWER_YES)
            return true;
        if (answer != ANSWER_NO)
            return false;  // Cancel, or a box that could not be shown
        if (!drives_known) {
            drives = platform_logical_drives();
            drives_known = true;
        }
        if (any_other_drive(drives, state.drive_letter))
            break;
    }
    for (;;) {
        for (int number = 0; number < DRIVE_COUNT; ++number) {
            const char letter = static_cast<char>('A' + number);
            if (!(drives >> number & 1) || letter == state.drive_letter)
                continue;
            format_text(state.message_text, sizeof state.message_text, "Install %s in drive %c: ?\n",
                        state.product_name, letter);
            const int answer = ask(state.window_caption, PROMPT_DRIVE_QUESTION);
            if (answer == ANSWER_YES) {
                platform_set_current_drive(letter);
                return true;
            }
            if (answer != ANSWER_NO)
                return false;
        }
    }
}

bool confirm()
{
    installer_state_record& state = installer_state;
    if (state.recreate_flag == 1)
        format_text(state.recreate_line, sizeof state.recreate_line, "\n* Remove and create  \"%c:%s\"",
                    state.drive_letter, state.recreate_directory);
    format_text(state.message_text, sizeof state.message_text,
                "Be sure that %s is not running. This procedure will :\n\n"
                "* Remove contains of  \"%c:%s\"\n"
                "* Install software in     \"%c:%s\"%s\n\n"
                "Do you want to continue ?",
                state.product_name, state.drive_letter, state.target_directory, state.drive_letter,
                state.target_directory, state.recreate_line);
    return ask(state.window_caption, PROMPT_CONFIRMATION) == ANSWER_YES;
}

}  // namespace

startup_outcome run_startup()
{
    installer_state_record& state = installer_state;

    if (!open_own_file()) {
        platform_prompt(UNREADABLE_TEXT, "", PROMPT_ERROR_NOTICE);
        return STARTUP_REFUSED;
    }
    if (load_archive()) {
        platform_prompt(CORRUPTED_TEXT, "", PROMPT_ERROR_NOTICE);
        return STARTUP_REFUSED;
    }
    format_text(state.window_caption, sizeof state.window_caption, "%s installation", state.product_name);

    state.drive_letter = platform_current_drive();
    if (!state.drive_letter) {
        platform_prompt(NO_DRIVE_TEXT, state.window_caption, PROMPT_ERROR_NOTICE);
        return STARTUP_NO_DRIVE;
    }
    if (!choose_drive())
        return STARTUP_CANCELLED;

    // Read back: when the chosen drive could not be made current, the
    // confirmation names the drive that really is.
    state.drive_letter = platform_current_drive();
    if (!state.drive_letter) {
        platform_prompt(NO_DRIVE_TEXT, state.window_caption, PROMPT_ERROR_NOTICE);
        return STARTUP_NO_DRIVE;
    }
    return confirm() ? STARTUP_CONFIRMED : STARTUP_CANCELLED;
}

#ifdef _WIN32
#include "progress_window.h"
#include "removal_list.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    // Message boxes load DLLs that are not among Windows' known ones: from
    // a downloads folder, a copy placed beside the installer must not load.
    restrict_dll_search_to_system();
    if (run_startup() != STARTUP_CONFIRMED)
        return 0;
    // Everything to delete is listed before the first deletion.
    if (!prepare_removal_list())
        return 0;

    // Each pass runs inside one timer tick without taking messages; after a
    // few seconds Windows would swap the window for a "Not Responding" ghost
    // and offer to end the installer half-way through.
    DisableProcessWindowsGhosting();
    if (!create_progress_window(instance))
        return 0;
    ShowWindow(static_cast<HWND>(installer_state.main_window), SW_SHOWNORMAL);
    // The window's timer runs the installation from here. GetMessageA's -1
    // (an error) ends the loop like the quit message, rather than spinning.
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}
#endif
