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
// the window pull in included) to the system directory. Called first thing,
// before anything is shown. False where the system cannot (Windows Vista,
// Windows 7 without KB2533623).
bool restrict_dll_search_to_system();

// Loads the common controls from the system directory, registers the class
// and creates the main window, whose handles go to progress_window.
// Nonzero when the window exists; 0 when any step failed, with nothing shown
// and nothing on disk changed.
int create_progress_window(HINSTANCE instance);

LRESULT CALLBACK progress_window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Progress updates during a pass. Each value is set on its control as it
// comes, in order; the controls are painted at a human rate rather than at
// every update (see progress_window.cpp).
void set_progress_bar(HWND bar, COLORREF colour, int position);
void set_progress_status(const char* text);
// Paints whatever the updates since the last paint changed: at the end of a
// pass, and before a box hides the window's thread in its own loop.
void paint_progress();
