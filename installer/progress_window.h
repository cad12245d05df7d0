// The installer's only window: two progress bars (removal, then extraction)
// and a status line. Its timer drives the install worker; its window
// procedure ends the message loop when the user closes the window or the
// worker has aborted. Win32 build only.
#pragma once

#include <windows.h>

// The window and its controls; they exist from create_progress_window on.
struct progress_window_handles {
    HWND main_window = nullptr;
    HWND removal_bar = nullptr;
    HWND copy_bar = nullptr;
    HWND status_text = nullptr;
};
extern progress_window_handles progress_window;

// Keeps every DLL the process loads from now on (those the message boxes and
// the window pull in included) to the system directory, where the system
// supports it. Called first thing, before anything is shown.
void restrict_dll_search_to_system();

// Loads the common controls from the system directory, registers the class
// and creates the main window, whose handles go to progress_window.
// Nonzero when the window exists; 0 when any step failed, with nothing shown
// and nothing on disk changed.
int create_progress_window(HINSTANCE instance);

LRESULT CALLBACK progress_window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
