#include "progress_window.h"

#include "format_text.h"
#include "install_worker.h"
#include "state.h"

#include <commctrl.h>
#include <cstring>

progress_window_handles progress_window;

namespace {

const UINT_PTR TIMER_ID = 100;
const UINT TIMER_PERIOD_MS = 1;

const DWORD MAIN_WINDOW_STYLE = WS_VISIBLE | WS_SYSMENU | WS_MINIMIZEBOX;
static_assert(MAIN_WINDOW_STYLE == 0x100A0000, "caption, system menu and minimise box; no sizing border");
const int MAIN_WINDOW_WIDTH = 844;
const int MAIN_WINDOW_HEIGHT = 170;
const COLORREF BACKGROUND_COLOUR = 0x00D8E9EC;  // red 236, green 233, blue 216

const DWORD CONTROL_STYLE = WS_CHILD | WS_VISIBLE;
const int CONTROL_X = 20;
const int CONTROL_WIDTH = 794;
const char PROGRESS_BAR_CLASS[] = "msctls_progress32";

const size_t LONGEST_CLASS_NAME = 255;

const LPARAM BAR_RANGE = 0x00640000;  // low word 0, high word 100

const DWORD COMMON_CONTROLS_SIZE = 8;
const DWORD PROGRESS_BAR_CONTROLS = 0x20;  // ICC_PROGRESS_CLASS
static_assert(sizeof(INITCOMMONCONTROLSEX) == COMMON_CONTROLS_SIZE, "two 32-bit members on every build");

// 48 in the 32-bit deliverable; the 64-bit build's larger handles make it 80.
static_assert(sizeof(void*) != 4 || sizeof(WNDCLASSEXA) == 48, "the 32-bit window class record");

// A pass runs inside one timer tick and takes no messages, so it paints the
// controls itself; painting at every update cost more than everything else
// the pass does (under Wine's X11 driver most of all). Every value is still
// set as it comes, and the controls are painted at most this often during a
// pass, and at its end.
const DWORD PAINT_INTERVAL_MS = 25;

struct progress_painting {
    DWORD last_paint = 0;  // GetTickCount of the last paint
    bool pending = false;  // something changed since
    bool status_changed = false;
    COLORREF bar_colours[2] = {CLR_DEFAULT, CLR_DEFAULT};  // removal bar, copy bar
};

progress_painting painting;

void paint_when_due()
{
    painting.pending = true;
    if (GetTickCount() - painting.last_paint >= PAINT_INTERVAL_MS)
        paint_progress();
}

typedef BOOL(WINAPI* set_default_dll_directories_call)(DWORD);
typedef BOOL(WINAPI* init_common_controls_call)(const INITCOMMONCONTROLSEX*);

// comctl32 is not one of Windows' known DLLs: loaded by name, a copy placed
// beside the installer (in a downloads folder, say) would run in its place.
// So it comes from the system directory only, and the import table names it
// not at all. Windows without SetDefaultDllDirectories knows neither the
// search flag, so there the full path is given instead.
HMODULE load_system_library(const char* name)
{
    if (const HMODULE library = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        return library;

    char path[MAX_PATH];
    const UINT length = GetSystemDirectoryA(path, sizeof path);
    if (length == 0 || length + 1 + strlen(name) >= sizeof path)
        return nullptr;
    path[length] = '\\';
    strcpy(path + length + 1, name);
    // Its own dependencies are then looked for beside it, in the system directory.
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

bool init_progress_bar_class()
{
    const HMODULE library = load_system_library("comctl32.dll");
    const FARPROC entry = library ? GetProcAddress(library, "InitCommonControlsEx") : nullptr;
    if (!entry)
        return false;
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = COMMON_CONTROLS_SIZE;
    controls.dwICC = PROGRESS_BAR_CONTROLS;
    return reinterpret_cast<init_common_controls_call>(reinterpret_cast<void*>(entry))(&controls) != 0;
}

HWND create_control(HWND parent, DWORD extended_style, const char* class_name, int y, int height)
{
    return CreateWindowExA(extended_style, class_name, nullptr, CONTROL_STYLE, CONTROL_X, y, CONTROL_WIDTH, height,
                           parent, nullptr, nullptr, nullptr);
}

void create_controls(HWND window)
{
    const HWND removal_bar = create_control(window, WS_EX_TOPMOST, PROGRESS_BAR_CLASS, 20, 20);
    const HWND copy_bar = create_control(window, WS_EX_TOPMOST, PROGRESS_BAR_CLASS, 60, 20);
    progress_window.removal_bar = removal_bar;
    progress_window.copy_bar = copy_bar;
    progress_window.status_text = create_control(window, 0, "STATIC", 100, 40);
    SetTimer(window, TIMER_ID, TIMER_PERIOD_MS, nullptr);
    SendMessageA(removal_bar, PBM_SETRANGE, 0, BAR_RANGE);
    SendMessageA(copy_bar, PBM_SETRANGE, 0, BAR_RANGE);
}

}  // namespace

bool restrict_dll_search_to_system()
{
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    const FARPROC set_directories = kernel ? GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
    return set_directories && reinterpret_cast<set_default_dll_directories_call>(
                                  reinterpret_cast<void*>(set_directories))(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

int create_progress_window(HINSTANCE instance)
{
    installer_state_record& state = installer_state;
    if (!init_progress_bar_class())
        return 0;

    // Windows refuses class names of 256 characters or more, while the
    // caption may run to 1036 bytes: the class takes its first 255 bytes,
    // the title all of it.
    char class_name[LONGEST_CLASS_NAME + 1];
    format_text(class_name, sizeof class_name, "%s", state.window_caption);

    WNDCLASSEXA window_class;
    memset(&window_class, 0, sizeof window_class);
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = progress_window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = CreateSolidBrush(BACKGROUND_COLOUR);
    window_class.lpszClassName = class_name;
    if (!RegisterClassExA(&window_class))
        return 0;

    const HWND window =
        CreateWindowExA(WS_EX_TOPMOST, class_name, state.window_caption, MAIN_WINDOW_STYLE, CW_USEDEFAULT,
                        CW_USEDEFAULT, MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT, nullptr, nullptr, instance, nullptr);
    progress_window.main_window = window;
    return window != nullptr;
}

LRESULT CALLBACK progress_window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // After an error the worker has returned; whatever comes next (the
    // still-running timer at the latest) ends the installer.
    if (installer_state.abort_flag) {
        KillTimer(window, TIMER_ID);
        PostQuitMessage(0);
        return 0;
    }
    switch (message) {
    case WM_CREATE:
        create_controls(window);
        return 0;
    case WM_CLOSE:
        // A passive run is closed by no one until it has ended.
        if (installer_state.run.options.mode == RUN_PASSIVE && !installer_state.finished_flag)
            return 0;
        return DefWindowProcA(window, message, wParam, lParam);
    case WM_DESTROY:
        KillTimer(window, TIMER_ID);
        PostQuitMessage(0);
        return 0;
    case WM_TIMER:
        install_tick();
        paint_progress();
        // A passive run closes its window itself once the files are written.
        if (installer_state.run.options.mode == RUN_PASSIVE && installer_state.finished_flag)
            DestroyWindow(window);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

void set_progress_bar(HWND bar, COLORREF colour, int position)
{
    // The bar repaints itself whole at every colour message, even one that
    // changes nothing: only a new colour is sent.
    COLORREF& current = painting.bar_colours[bar == progress_window.removal_bar ? 0 : 1];
    if (colour != current) {
        SendMessageA(bar, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(colour));
        current = colour;
    }
    SendMessageA(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    paint_when_due();
}

void set_progress_status(const char* text)
{
    // Stored as SetWindowTextA stores it, but without the static control's
    // own handling, which paints the text at once.
    DefWindowProcA(progress_window.status_text, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
    painting.status_changed = true;
    paint_when_due();
}

void paint_progress()
{
    if (!painting.pending)
        return;
    if (painting.status_changed)
        InvalidateRect(progress_window.status_text, nullptr, TRUE);
    UpdateWindow(progress_window.removal_bar);
    UpdateWindow(progress_window.copy_bar);
    UpdateWindow(progress_window.status_text);
    painting.pending = painting.status_changed = false;
    painting.last_paint = GetTickCount();
}
