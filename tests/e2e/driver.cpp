// The end-to-end test driver: a Win32 console program run in the same Wine
// prefix as the installer. It reads one command a line on standard input and
// answers on standard output in the format of line_format.h, one line per
// command (a "controls" answer announces how many lines follow). Every wait is
// bounded by the timeout the command carries; a failure is a line beginning
// with "error", never a hang.
//
//   acp                          -> acp N                 (the ANSI code page)
//   box MS                       -> box 0xSTYLE "CAPTION" "TEXT"
//   press yes|no|cancel|retry|ok MS -> pressed ANSWER     (waits for the box to close)
//   window "CAPTION" MS          -> window "CLASS" "CAPTION" style=0x.. exstyle=0x.. size=W,H client=W,H at=X,Y
//   bits=32|64
//       bits: the owning process's code, 32-bit (WoW64) or 64-bit; 0 when it cannot be told
//   controls box|window          -> controls N, then N lines:
//       control "CLASS" "TEXT" id=N style=0x.. exstyle=0x.. visible=0|1 rect=X,Y,W,H
//       [pos=N range=LOW,HIGH color=0x..]   (progress bars only)
//   close MS                     -> closed                (the caption's close button)
//   gone MS                      -> gone                  (the window no longer exists)
//   hold "PATH"                  -> held                  (open without delete sharing)
//   release                      -> released
//   attributes "PATH" [0xBITS]   -> attributes 0x..       (sets them first when given)
//   mkdir "PATH"                 -> made                  (CreateDirectoryW)
//   move "FROM" "TO"             -> moved                 (MoveFileW: a rename, as another user makes it)
//   watch MS                     -> watched red=N,N,... texts=N navy=N
//       the last "window" as it is on the screen, until its first bar shows
//       navy pixels: each new count of red pixels in that bar, in order, and
//       how many different pictures its last control (the status line) showed
//   resources "PATH"             -> resources icons=N file=A.B.C.D product=A.B.C.D translation=LLLLCCCC
//                                   "KEY" "VALUE" ...
//       what Windows reads of a program file: how many icons ExtractIconExA
//       finds, and through GetFileVersionInfoA and VerQueryValueA the fixed
//       version numbers, the first translation and every string of its table
//       that an installer carries (file=none without version information)
//   start "COMMAND LINE" ["DIRECTORY"] -> started PID    (CreateProcessA, in DIRECTORY when given)
//   exit MS                      -> exited N windows=N
//       waits for the started process: its exit code as GetExitCodeProcess
//       gives it whole (a host status keeps the low byte), and how many
//       visible top-level windows of its own (boxes included) it showed
//       while the driver waited
//   quit                         -> bye
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "line_format.h"

// How long a box may take to show its icon; only a box without one waits it
// out. Multiplied by E2E_WAIT_FACTOR, which the harness sets where the
// programs' code is emulated.
const DWORD ICON_PAINT_WAIT_MS = 3000;
// How long a wait sleeps between looks: short, since the benchmark counts
// the time a window waits to be noticed as the installer's own.
const DWORD POLL_MS = 5;

struct driver_session {
    DWORD wait_factor = 1;  // E2E_WAIT_FACTOR
    HWND box = nullptr;     // the message box found by the last "box"
    HWND window = nullptr;  // the window found by the last "window"
    HANDLE held_file = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION started = {};  // the process of the last "start"
};

struct windows_search {
    DWORD process_id;
    std::vector<HWND>* seen;
};

static BOOL CALLBACK note_window(HWND window, LPARAM parameter)
{
    windows_search& found = *reinterpret_cast<windows_search*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == found.process_id && IsWindowVisible(window) &&
        std::find(found.seen->begin(), found.seen->end(), window) == found.seen->end())
        found.seen->push_back(window);
    return TRUE;
}

// Adds to seen every visible top-level window of the process not met before.
static void note_windows_of(DWORD process_id, std::vector<HWND>& seen)
{
    windows_search search = {process_id, &seen};
    EnumWindows(note_window, reinterpret_cast<LPARAM>(&search));
}

static void reply(const std::string& line)
{
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

static std::string hex(unsigned long value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%04lx", value);
    return text;
}

static std::string window_class(HWND window)
{
    char name[256] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

static std::string window_text(HWND window)
{
    char text[8192] = "";
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// In a 64-bit prefix a process runs 32-bit code exactly when it runs
// through WoW64; proves which build of a program made a window.
static int process_bits(HWND window)
{
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (!process)
        return 0;
    BOOL wow64 = FALSE;
    const BOOL known = IsWow64Process(process, &wow64);
    CloseHandle(process);
    return !known ? 0 : wow64 ? 32 : 64;
}

// Polls until found() returns a window or the time is up.
template <typename Finder>
static HWND wait_for_window(DWORD timeout_ms, Finder found)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (HWND window = found())
            return window;
        if (GetTickCount() - start >= timeout_ms)
            return nullptr;
        Sleep(POLL_MS);
    }
}

struct window_search {
    const char* class_name;  // match this class, or
    const char* caption;     // this caption with any class but a message box's
    HWND skip;
    HWND result;
};

static BOOL CALLBACK match_top_level(HWND window, LPARAM parameter)
{
    window_search& search = *reinterpret_cast<window_search*>(parameter);
    if (window == search.skip || !IsWindowVisible(window))
        return TRUE;
    const std::string class_name = window_class(window);
    const bool matches = search.class_name ? class_name == search.class_name
                                           : class_name != "#32770" && window_text(window) == search.caption;
    if (!matches)
        return TRUE;
    search.result = window;
    return FALSE;
}

static HWND find_top_level(const char* class_name, const char* caption, HWND skip)
{
    window_search search{class_name, caption, skip, nullptr};
    EnumWindows(match_top_level, reinterpret_cast<LPARAM>(&search));
    return search.result;
}

static bool button_shown(HWND box, int id)
{
    HWND button = GetDlgItem(box, id);
    return button && IsWindowVisible(button);
}

// The MB_ button group the box shows, or -1 for a set no group has.
static int button_group(HWND box)
{
    const int shown = (button_shown(box, IDOK) ? 1 : 0) | (button_shown(box, IDCANCEL) ? 2 : 0) |
                      (button_shown(box, IDABORT) ? 4 : 0) | (button_shown(box, IDRETRY) ? 8 : 0) |
                      (button_shown(box, IDIGNORE) ? 16 : 0) | (button_shown(box, IDYES) ? 32 : 0) |
                      (button_shown(box, IDNO) ? 64 : 0);
    switch (shown) {
    case 1:
        return MB_OK;
    case 1 | 2:
        return MB_OKCANCEL;
    case 4 | 8 | 16:
        return MB_ABORTRETRYIGNORE;
    case 32 | 64 | 2:
        return MB_YESNOCANCEL;
    case 32 | 64:
        return MB_YESNO;
    case 8 | 2:
        return MB_RETRYCANCEL;
    default:
        return -1;
    }
}

struct child_list {
    std::vector<HWND> children;
};

static BOOL CALLBACK collect_child(HWND child, LPARAM parameter)
{
    reinterpret_cast<child_list*>(parameter)->children.push_back(child);
    return TRUE;
}

// Direct children only, in z-order (creation order for these windows).
static std::vector<HWND> direct_children(HWND parent)
{
    child_list list;
    EnumChildWindows(parent, collect_child, reinterpret_cast<LPARAM>(&list));
    std::vector<HWND> direct;
    for (HWND child : list.children)
        if (GetParent(child) == parent)
            direct.push_back(child);
    return direct;
}

// A 32-bit top-down bitmap selected into a memory context, to draw into or
// copy the screen into.
struct pixel_canvas {
    HDC context;
    HBITMAP bitmap;
    HGDIOBJ previous;
    DWORD* bits;
    size_t count;
};

static pixel_canvas open_canvas(int width, int height)
{
    pixel_canvas canvas = {};
    HDC screen = GetDC(nullptr);
    canvas.context = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    canvas.bitmap = CreateDIBSection(canvas.context, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    canvas.bits = static_cast<DWORD*>(bits);
    canvas.count = canvas.bits ? static_cast<size_t>(width) * height : 0;
    canvas.previous = SelectObject(canvas.context, canvas.bitmap);
    return canvas;
}

// The colours drawn, alpha left out; releases the canvas.
static std::vector<DWORD> close_canvas(pixel_canvas& canvas)
{
    GdiFlush();
    std::vector<DWORD> pixels(canvas.bits, canvas.bits + canvas.count);
    for (DWORD& pixel : pixels)
        pixel &= 0xFFFFFF;
    SelectObject(canvas.context, canvas.previous);
    DeleteObject(canvas.bitmap);
    DeleteDC(canvas.context);
    return pixels;
}

// Icons belong to the process that loaded them, so the box's icon cannot be
// read through its handle from here: compare what is on the screen with each
// standard icon drawn on the same background instead.
static std::vector<DWORD> screen_pixels(const RECT& area)
{
    pixel_canvas canvas = open_canvas(area.right - area.left, area.bottom - area.top);
    HDC screen = GetDC(nullptr);
    BitBlt(canvas.context, 0, 0, area.right - area.left, area.bottom - area.top, screen, area.left, area.top, SRCCOPY);
    ReleaseDC(nullptr, screen);
    return close_canvas(canvas);
}

static std::vector<DWORD> drawn_icon_pixels(LPCSTR icon_id, int width, int height, DWORD background)
{
    pixel_canvas canvas = open_canvas(width, height);
    std::fill(canvas.bits, canvas.bits + canvas.count, background);
    DrawIconEx(canvas.context, 0, 0, LoadIconA(nullptr, icon_id), 0, 0, 0, nullptr, DI_NORMAL);
    return close_canvas(canvas);
}

// The MB_ICON bits of the box: 0 without an icon, -1 when the icon shown is
// none of the standard ones.
static int icon_bits(HWND box)
{
    HWND icon = nullptr;
    for (HWND child : direct_children(box))
        if (window_class(child) == "Static" && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
            IsWindowVisible(child))
            icon = child;
    if (!icon)
        return 0;
    RECT area;
    GetWindowRect(icon, &area);
    const std::vector<DWORD> shown = screen_pixels(area);
    if (shown.empty())
        return -1;
    if (std::count(shown.begin(), shown.end(), shown[0]) == static_cast<std::ptrdiff_t>(shown.size()))
        return 0;  // an icon control with nothing drawn in it
    const struct {
        LPCSTR id;
        int bits;
    } standard[] = {{IDI_HAND, MB_ICONHAND},
                    {IDI_QUESTION, MB_ICONQUESTION},
                    {IDI_EXCLAMATION, MB_ICONEXCLAMATION},
                    {IDI_ASTERISK, MB_ICONASTERISK}};
    for (const auto& candidate : standard)
        if (drawn_icon_pixels(candidate.id, area.right - area.left, area.bottom - area.top, shown[0]) == shown)
            return candidate.bits;
    return -1;
}

// The MessageBoxA style as far as the box shows it: buttons, icon, and
// MB_SYSTEMMODAL for a topmost box (how the platform places such a box).
static std::string box_style(HWND box)
{
    const int buttons = button_group(box);
    const int icon = icon_bits(box);
    if (buttons < 0 || icon < 0)
        return "unknown(buttons=" + std::to_string(buttons) + ",icon=" + std::to_string(icon) + ")";
    const bool topmost = (GetWindowLongA(box, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    return hex(static_cast<unsigned long>(buttons | icon | (topmost ? MB_SYSTEMMODAL : 0)));
}

static std::string box_text(HWND box)
{
    char text[8192] = "";
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    return text;
}

static std::string control_line(HWND parent, HWND child)
{
    RECT rect;
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    const std::string class_name = window_class(child);
    std::string line = "control " + quoted(class_name) + " " + quoted(window_text(child)) +
                       " id=" + std::to_string(GetDlgCtrlID(child)) +
                       " style=" + hex(static_cast<unsigned long>(GetWindowLongA(child, GWL_STYLE))) +
                       " exstyle=" + hex(static_cast<unsigned long>(GetWindowLongA(child, GWL_EXSTYLE))) +
                       " visible=" + (IsWindowVisible(child) ? "1" : "0") + " rect=" + std::to_string(rect.left) + "," +
                       std::to_string(rect.top) + "," + std::to_string(rect.right - rect.left) + "," +
                       std::to_string(rect.bottom - rect.top);
    if (lstrcmpiA(class_name.c_str(), PROGRESS_CLASSA) == 0) {
        const LRESULT position = SendMessageA(child, PBM_GETPOS, 0, 0);
        const LRESULT low = SendMessageA(child, PBM_GETRANGE, TRUE, 0);
        const LRESULT high = SendMessageA(child, PBM_GETRANGE, FALSE, 0);
        const LRESULT color = SendMessageA(child, PBM_GETBARCOLOR, 0, 0);
        line += " pos=" + std::to_string(static_cast<long>(position)) +
                " range=" + std::to_string(static_cast<long>(low)) + "," + std::to_string(static_cast<long>(high)) +
                " color=" + hex(static_cast<unsigned long>(color));
    }
    return line;
}

// Watches the window on the screen, not through its controls, which answer
// no one while their thread is busy. See "watch" above.
static std::string watch_window(HWND window, DWORD timeout_ms)
{
    const std::vector<HWND> children = direct_children(window);
    if (children.size() < 2)
        return "error the window has not a bar and a status line";
    const DWORD red = 0xFF0000, navy = 0x000080;  // screen pixels are 0x00RRGGBB
    std::vector<std::ptrdiff_t> red_counts;
    std::ptrdiff_t navy_count = 0;
    std::vector<DWORD> status_shown;
    int status_pictures = 0;
    const DWORD start = GetTickCount();
    while (navy_count == 0 && GetTickCount() - start < timeout_ms) {
        RECT area;
        GetWindowRect(children.front(), &area);
        const std::vector<DWORD> bar = screen_pixels(area);
        const std::ptrdiff_t red_count = std::count(bar.begin(), bar.end(), red);
        navy_count = std::count(bar.begin(), bar.end(), navy);
        if (red_count > 0 && (red_counts.empty() || red_counts.back() != red_count))
            red_counts.push_back(red_count);
        GetWindowRect(children.back(), &area);
        std::vector<DWORD> status = screen_pixels(area);
        if (status != status_shown) {
            status_shown.swap(status);
            ++status_pictures;
        }
        Sleep(5);
    }
    std::string counts;
    for (std::ptrdiff_t count : red_counts)
        counts += (counts.empty() ? "" : ",") + std::to_string(count);
    return "watched red=" + counts + " texts=" + std::to_string(status_pictures) +
           " navy=" + std::to_string(navy_count);
}

static int answer_id(const std::string& answer)
{
    if (answer == "yes")
        return IDYES;
    if (answer == "no")
        return IDNO;
    if (answer == "cancel")
        return IDCANCEL;
    if (answer == "retry")
        return IDRETRY;
    if (answer == "ok")
        return IDOK;
    return 0;
}

static bool wait_until_gone(HWND window, DWORD timeout_ms)
{
    const DWORD start = GetTickCount();
    while (IsWindow(window) && IsWindowVisible(window)) {
        if (GetTickCount() - start >= timeout_ms)
            return false;
        Sleep(POLL_MS);
    }
    return true;
}

// The wide calls, as the installer's own file calls are: an ANSI path in
// the code page, converted exactly or not at all.
static bool wide_name(const std::string& ansi, std::wstring& wide)
{
    const int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.c_str(), -1, nullptr, 0);
    if (length <= 0)
        return false;
    wide.resize(static_cast<size_t>(length));
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.c_str(), -1, &wide[0], length);
    wide.resize(static_cast<size_t>(length - 1));
    return true;
}

static DWORD timeout_word(const std::vector<std::string>& words, size_t index)
{
    return index < words.size() ? static_cast<DWORD>(strtoul(words[index].c_str(), nullptr, 10)) : 20000;
}

static std::string version_number(DWORD high, DWORD low)
{
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." + std::to_string(HIWORD(low)) + "." +
           std::to_string(LOWORD(low));
}

static std::string file_resources(const std::string& path)
{
    std::string line = "resources icons=" + std::to_string(ExtractIconExA(path.c_str(), -1, nullptr, nullptr, 0));
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (!size)
        return line + " file=none";
    std::vector<char> info(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data()))
        return "error cannot read the version information of " + quoted(path) + " (error " +
               std::to_string(GetLastError()) + ")";
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.data(), "\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return "error no fixed version information in " + quoted(path);
    const VS_FIXEDFILEINFO& fixed = *static_cast<const VS_FIXEDFILEINFO*>(value);
    line += " file=" + version_number(fixed.dwFileVersionMS, fixed.dwFileVersionLS) +
            " product=" + version_number(fixed.dwProductVersionMS, fixed.dwProductVersionLS);
    if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", &value, &length) || length < 4)
        return line + " translation=none";
    const WORD* translation = static_cast<const WORD*>(value);
    char table[9];
    snprintf(table, sizeof table, "%04X%04X", translation[0], translation[1]);
    line += std::string(" translation=") + table;
    for (const char* key :
         {"ProductName", "ProductVersion", "FileVersion", "CompanyName", "FileDescription", "OriginalFilename"}) {
        const std::string query = std::string("\\StringFileInfo\\") + table + "\\" + key;
        if (VerQueryValueA(info.data(), query.c_str(), &value, &length))
            line += " " + quoted(key) + " " + quoted(static_cast<const char*>(value));
    }
    return line;
}

static std::string run_command(driver_session& session, const std::vector<std::string>& words)
{
    const std::string& command = words[0];
    if (command == "acp")
        return "acp " + std::to_string(GetACP());

    if (command == "box") {
        const DWORD timeout_ms = timeout_word(words, 1);
        HWND box = wait_for_window(timeout_ms, [] { return find_top_level("#32770", nullptr, nullptr); });
        if (!box)
            return "error no message box appeared within " + std::to_string(timeout_ms) + " ms";
        session.box = box;
        // A box is visible a moment before its icon reaches the screen.
        const DWORD found_at = GetTickCount();
        while (icon_bits(box) <= 0 && GetTickCount() - found_at < ICON_PAINT_WAIT_MS * session.wait_factor)
            Sleep(POLL_MS);
        return "box " + box_style(box) + " " + quoted(window_text(box)) + " " + quoted(box_text(box));
    }

    if (command == "press" && words.size() >= 2) {
        const int id = answer_id(words[1]);
        if (!id)
            return "error unknown answer " + quoted(words[1]);
        if (!session.box || !IsWindow(session.box))
            return "error no message box to answer";
        if (!button_shown(session.box, id))
            return "error the box has no " + words[1] + " button";
        PostMessageA(GetDlgItem(session.box, id), BM_CLICK, 0, 0);
        const DWORD timeout_ms = timeout_word(words, 2);
        if (!wait_until_gone(session.box, timeout_ms))
            return "error the box did not close within " + std::to_string(timeout_ms) + " ms";
        session.box = nullptr;
        return "pressed " + words[1];
    }

    if (command == "window" && words.size() >= 2) {
        const std::string caption = words[1];
        const DWORD timeout_ms = timeout_word(words, 2);
        HWND window = wait_for_window(timeout_ms, [&] { return find_top_level(nullptr, caption.c_str(), nullptr); });
        if (!window)
            return "error no window " + quoted(caption) + " appeared within " + std::to_string(timeout_ms) + " ms";
        session.window = window;
        RECT outer, client;
        GetWindowRect(window, &outer);
        GetClientRect(window, &client);
        return "window " + quoted(window_class(window)) + " " + quoted(window_text(window)) +
               " style=" + hex(static_cast<unsigned long>(GetWindowLongA(window, GWL_STYLE))) +
               " exstyle=" + hex(static_cast<unsigned long>(GetWindowLongA(window, GWL_EXSTYLE))) +
               " size=" + std::to_string(outer.right - outer.left) + "," + std::to_string(outer.bottom - outer.top) +
               " client=" + std::to_string(client.right) + "," + std::to_string(client.bottom) +
               " at=" + std::to_string(outer.left) + "," + std::to_string(outer.top) +
               " bits=" + std::to_string(process_bits(window));
    }

    if (command == "controls" && words.size() >= 2) {
        HWND parent = words[1] == "box" ? session.box : words[1] == "window" ? session.window : nullptr;
        if (!parent || !IsWindow(parent))
            return "error no " + words[1] + " to read";
        const std::vector<HWND> children = direct_children(parent);
        std::string lines = "controls " + std::to_string(children.size());
        for (HWND child : children)
            lines += "\n" + control_line(parent, child);
        return lines;
    }

    if (command == "close") {
        if (!session.window || !IsWindow(session.window))
            return "error no window to close";
        PostMessageA(session.window, WM_SYSCOMMAND, SC_CLOSE, 0);
        return "closed";
    }

    if (command == "gone") {
        const DWORD timeout_ms = timeout_word(words, 1);
        if (!session.window)
            return "error no window to watch";
        if (!wait_until_gone(session.window, timeout_ms))
            return "error the window still exists after " + std::to_string(timeout_ms) + " ms";
        session.window = nullptr;
        return "gone";
    }

    if (command == "hold" && words.size() >= 2) {
        if (session.held_file != INVALID_HANDLE_VALUE)
            return "error a file is already held";
        session.held_file = CreateFileA(words[1].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (session.held_file == INVALID_HANDLE_VALUE)
            return "error cannot open " + quoted(words[1]) + " (error " + std::to_string(GetLastError()) + ")";
        return "held";
    }

    if (command == "release") {
        if (session.held_file == INVALID_HANDLE_VALUE)
            return "error no file is held";
        CloseHandle(session.held_file);
        session.held_file = INVALID_HANDLE_VALUE;
        return "released";
    }

    if (command == "watch") {
        if (!session.window || !IsWindow(session.window))
            return "error no window to watch";
        return watch_window(session.window, timeout_word(words, 1));
    }

    if (command == "attributes" && words.size() >= 2) {
        if (words.size() >= 3 &&
            !SetFileAttributesA(words[1].c_str(), static_cast<DWORD>(strtoul(words[2].c_str(), nullptr, 0))))
            return "error cannot set the attributes of " + quoted(words[1]) + " (error " +
                   std::to_string(GetLastError()) + ")";
        const DWORD attributes = GetFileAttributesA(words[1].c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return "error cannot read the attributes of " + quoted(words[1]) + " (error " +
                   std::to_string(GetLastError()) + ")";
        return "attributes " + hex(attributes);
    }

    if (command == "mkdir" && words.size() >= 2) {
        std::wstring path;
        if (!wide_name(words[1], path) || !CreateDirectoryW(path.c_str(), nullptr))
            return "error cannot make " + quoted(words[1]) + " (error " + std::to_string(GetLastError()) + ")";
        return "made";
    }

    if (command == "move" && words.size() >= 3) {
        std::wstring from, to;
        if (!wide_name(words[1], from) || !wide_name(words[2], to) || !MoveFileW(from.c_str(), to.c_str()))
            return "error cannot move " + quoted(words[1]) + " to " + quoted(words[2]) + " (error " +
                   std::to_string(GetLastError()) + ")";
        return "moved";
    }

    if (command == "resources" && words.size() >= 2)
        return file_resources(words[1]);

    if (command == "start" && words.size() >= 2) {
        if (session.started.hProcess)
            return "error a started process is still watched";
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        std::vector<char> command_line(words[1].begin(), words[1].end());
        command_line.push_back('\0');
        if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            words.size() >= 3 ? words[2].c_str() : nullptr, &startup, &session.started))
            return "error cannot start " + quoted(words[1]) + " (error " + std::to_string(GetLastError()) + ")";
        CloseHandle(session.started.hThread);
        return "started " + std::to_string(session.started.dwProcessId);
    }

    if (command == "exit") {
        if (!session.started.hProcess)
            return "error no started process";
        const DWORD timeout_ms = timeout_word(words, 1);
        const DWORD begun = GetTickCount();
        std::vector<HWND> seen;
        while (WaitForSingleObject(session.started.hProcess, POLL_MS) == WAIT_TIMEOUT) {
            note_windows_of(session.started.dwProcessId, seen);
            if (GetTickCount() - begun >= timeout_ms)
                return "error the process still runs after " + std::to_string(timeout_ms) + " ms";
        }
        DWORD code = 0;
        GetExitCodeProcess(session.started.hProcess, &code);
        CloseHandle(session.started.hProcess);
        session.started = {};
        return "exited " + std::to_string(code) + " windows=" + std::to_string(seen.size());
    }

    return "error unknown command " + quoted(command);
}

int main()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    driver_session session;
    if (const char* factor = getenv("E2E_WAIT_FACTOR"))
        session.wait_factor = static_cast<DWORD>(std::max(1, atoi(factor)));
    char line[16384];
    while (fgets(line, sizeof line, stdin)) {
        std::vector<std::string> words;
        if (!split_line(line, words)) {
            reply("error malformed command line");
            continue;
        }
        if (words.empty())
            continue;
        if (words[0] == "quit") {
            reply("bye");
            break;
        }
        reply(run_command(session, words));
    }
    if (session.held_file != INVALID_HANDLE_VALUE)
        CloseHandle(session.held_file);
    if (session.started.hProcess)
        CloseHandle(session.started.hProcess);
    return 0;
}
