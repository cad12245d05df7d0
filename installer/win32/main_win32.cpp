// The Windows installer's entry point: the run sequence of startup.h, with
// the progress window and its message loop for the installation.
#include "code_page_flags.h"
#include "install_worker.h"
#include "progress_window.h"
#include "state.h"
#include "prompts.h"
#include "run.h"

#include <windows.h>

namespace {

// Each pass runs inside one timer tick without taking messages; after a
// few seconds Windows would swap the window for a "Not Responding" ghost
// and offer to end the installer half-way through.
void run_progress_window(void* instance)
{
    DisableProcessWindowsGhosting();
    if (!create_progress_window(static_cast<HINSTANCE>(instance)))
        return;
    ShowWindow(progress_window.main_window, SW_SHOWNORMAL);
    // The window's timer runs the installation from here. GetMessageA's -1
    // (an error) ends the loop like the quit message, rather than spinning.
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// A quiet run: no window, no common controls; the ticks follow one
// another as the timer would bring them.
void run_without_window(void*)
{
    const installer_state_record& state = installer_state;
    while (!state.finished_flag && !state.abort_flag)
        install_tick();
}

void run_installation(void* instance)
{
    if (installer_state.run.options.mode == RUN_QUIET)
        run_without_window(instance);
    else
        run_progress_window(instance);
}

// The command line as Windows gives it from its Unicode form without best
// fit ('?' for what the code page lacks): an argument that differs from
// the ANSI line's held a lookalike. "" when it cannot be converted, which
// refuses every argument.
const char* exact_command_line()
{
    static char exact[2 * 32768];
    if (!WideCharToMultiByte(CP_ACP, takes_no_best_fit(GetACP()) ? WC_NO_BEST_FIT_CHARS : 0, GetCommandLineW(), -1,
                             exact, sizeof exact, nullptr, nullptr))
        exact[0] = '\0';
    return exact;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    // Message boxes load DLLs that are not among Windows' known ones: from
    // a downloads folder, a copy placed beside the installer must not load.
    // Where the search cannot be kept to the system directory, even a box
    // would load one, elevated: the installer ends at once, showing nothing
    // and changing nothing.
    if (!restrict_dll_search_to_system())
        return EXIT_INSTALL_FAILURE;
    // ANSI, as every text the installer handles; without an argument the
    // run is the interactive one, and its status 0.
    return run_installer_from_command_line(GetCommandLineA(), exact_command_line(), run_installation, instance);
}
