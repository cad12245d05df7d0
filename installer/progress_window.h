// The installer's only window: two progress bars (removal, then extraction)
// and a status line. Its timer drives the install worker; its window
// procedure ends the message loop when the user closes the window or the
// worker has aborted. Win32 build only.
#pragma once

#include <windows.h>

// Keeps every DLL the process loads from now on (those the message boxes and
// the window pull in included) to the system directory, where the system
// supports it. Called first thing, before anything is shown.
void restrict_dll_search_to_system();

// Loads the common controls from the system directory, registers the class
// and creates the main window, whose handle goes to installer_state.
// Nonzero when the window exists; 0 when any step failed, with nothing shown
// and nothing on disk changed.
int create_progress_window(HINSTANCE instance);

LRESULT CALLBACK progress_window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
