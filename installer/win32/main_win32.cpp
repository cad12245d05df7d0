// The Windows installer's entry point: the run sequence of startup.h, with
// the progress window and its message loop for the installation.
#include "progress_window.h"
#include "startup.h"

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

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    // Message boxes load DLLs that are not among Windows' known ones: from
    // a downloads folder, a copy placed beside the installer must not load.
    restrict_dll_search_to_system();
    run_installer(run_progress_window, instance);
    return 0;
}
