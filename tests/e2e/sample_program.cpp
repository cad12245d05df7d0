// A known Win32 program for the harness's own tests, so that the driver and
// the runner are proven against boxes and controls whose every detail is
// known before they are trusted with the installer.
//
//   e2e-sample box STYLE "CAPTION" "TEXT"  shows one MessageBoxA (texts in the
//                                          escapes of line_format.h) and exits
//                                          with the answer's id
//   e2e-sample window "CAPTION"            a window with two progress bars (one
//                                          red at 40, one navy at 100) and a
//                                          status line; exits 0 when closed
//   e2e-sample create "PATH"               creates an empty file; exits 0, or 1
//   e2e-sample delete "PATH"               deletes a file; exits 0, or 1
//   e2e-sample exit N                      exits with status N at once
//   e2e-sample bits                        exits with its pointer width, 32 or 64
//                                          (the runner's test that 32-bit code runs)
//   e2e-sample threads N                   two threads hand N buffers over through
//                                          two semaphores, as the installer's window
//                                          and decoding threads do, the one computing
//                                          ever deeper into its stack (a new one every
//                                          50 rounds), the other making and deleting a
//                                          file; each checks its thread data
//                                          (NtCurrentTeb) every round: exits 0, or 99
//                                          when it changed
#include <windows.h>
#include <commctrl.h>

#include <cstdlib>
#include <string>

#include "line_format.h"

static LRESULT CALLBACK sample_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

static HWND add_bar(HWND parent, int y, int position, COLORREF color)
{
    HWND bar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 20, y, 794, 20, parent, nullptr, nullptr,
                               nullptr);
    SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendMessageA(bar, PBM_SETBARCOLOR, 0, color);
    SendMessageA(bar, PBM_SETPOS, position, 0);
    return bar;
}

static int show_window(const std::string& caption)
{
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    WNDCLASSEXA window_class = {};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = sample_window_proc;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.lpszClassName = "e2e sample window";
    RegisterClassExA(&window_class);
    // Shown only once its controls are in, as a driver may look at any moment.
    HWND window =
        CreateWindowExA(WS_EX_TOPMOST, window_class.lpszClassName, caption.c_str(), WS_SYSMENU | WS_MINIMIZEBOX,
                        CW_USEDEFAULT, CW_USEDEFAULT, 844, 170, nullptr, nullptr, window_class.hInstance, nullptr);
    add_bar(window, 20, 40, RGB(255, 0, 0));
    add_bar(window, 60, 100, RGB(0, 0, 128));
    CreateWindowExA(0, "STATIC", "Caf\xe9 status", WS_CHILD | WS_VISIBLE, 20, 100, 794, 40, window, nullptr, nullptr,
                    nullptr);
    ShowWindow(window, SW_SHOWNORMAL);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}

// The installer's two threads, without the installer: what the emulator
// must keep apart is each thread's data, which Wine finds through %fs.
// NtCurrentTeb, read as Windows keeps it: the TEB's own address at fs:0x18
// (gs:0x30 in 64-bit code). The emulator must keep each thread's segment.
static const void* thread_data()
{
    const void* teb;
#if defined(__i386__)
    __asm__ volatile("movl %%fs:0x18, %0" : "=r"(teb));
#else
    __asm__ volatile("movq %%gs:0x30, %0" : "=r"(teb));
#endif
    return teb;
}

struct handover {
    HANDLE filled, free;
    int rounds;
    volatile LONG swapped;
};

// Deeper into its stack each round, as a decoder's calls go: each new page
// is a guard page's fault, which Wine handles on the thread's signal stack.
static unsigned compute(int depth)
{
    volatile char frame[16384];
    frame[0] = static_cast<char>(depth);
    frame[sizeof frame - 1] = frame[0];
    unsigned sum = 0;
    for (unsigned i = 0; i < 20000; ++i)
        sum = sum * 31 + i + frame[0];
    return depth > 0 ? sum + compute(depth - 1) : sum;
}

static DWORD WINAPI computing_thread(void* context)
{
    handover& shared = *static_cast<handover*>(context);
    const void* own = thread_data();
    unsigned sum = 0;
    for (int round = 0; round < shared.rounds; ++round) {
        sum += compute(round % 48);
        if (thread_data() != own)
            InterlockedExchange(&shared.swapped, 1);
        ReleaseSemaphore(shared.filled, 1, nullptr);
        WaitForSingleObject(shared.free, INFINITE);
    }
    return sum & 1;
}

// A new computing thread every 50 rounds: a fresh stack to grow.
static int hand_buffers_over(int rounds)
{
    const void* own = thread_data();
    LONG swapped = 0;
    for (int done = 0; done < rounds && !swapped; done += 50) {
        handover shared = {CreateSemaphoreA(nullptr, 0, 1, nullptr), CreateSemaphoreA(nullptr, 0, 1, nullptr), 50, 0};
        HANDLE thread = CreateThread(nullptr, 0, computing_thread, &shared, 0, nullptr);
        for (int round = 0; round < shared.rounds; ++round) {
            WaitForSingleObject(shared.filled, INFINITE);
            HANDLE file = CreateFileA("e2e-threads.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            CloseHandle(file);
            DeleteFileA("e2e-threads.tmp");
            if (thread_data() != own)
                InterlockedExchange(&shared.swapped, 1);
            ReleaseSemaphore(shared.free, 1, nullptr);
        }
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(shared.filled);
        CloseHandle(shared.free);
        swapped = shared.swapped;
    }
    return swapped ? 99 : 0;
}

int main(int argc, char** argv)
{
    std::string first, second;
    if (argc == 5 && std::string(argv[1]) == "box" && unescape_text(argv[3], first) && unescape_text(argv[4], second))
        return MessageBoxA(nullptr, second.c_str(), first.c_str(), static_cast<UINT>(strtoul(argv[2], nullptr, 0)));
    if (argc == 3 && std::string(argv[1]) == "window" && unescape_text(argv[2], first))
        return show_window(first);
    if (argc == 3 && std::string(argv[1]) == "create" && unescape_text(argv[2], first)) {
        HANDLE file = CreateFileA(first.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        return file != INVALID_HANDLE_VALUE && CloseHandle(file) ? 0 : 1;
    }
    if (argc == 3 && std::string(argv[1]) == "delete" && unescape_text(argv[2], first))
        return DeleteFileA(first.c_str()) ? 0 : 1;
    // A program that runs from a file for a while: its image stays mapped.
    // The file named first is made once it runs.
    if (argc == 4 && std::string(argv[1]) == "run" && unescape_text(argv[2], first)) {
        HANDLE started =
            CreateFileA(first.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (started == INVALID_HANDLE_VALUE || !CloseHandle(started))
            return 1;
        Sleep(static_cast<DWORD>(strtoul(argv[3], nullptr, 10)));
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "exit")
        return atoi(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "threads")
        return hand_buffers_over(atoi(argv[2]));
    if (argc == 2 && std::string(argv[1]) == "bits")
        return static_cast<int>(sizeof(void*) * 8);
    return 100;
}
