// A comctl32.dll of our own that a scenario plants beside the installer, as
// a downloaded file could be planted in a downloads folder. A program that
// loads it leaves a mark (C:\e2e\planted-comctl32-was-loaded) and gets no
// common controls.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        const HANDLE mark = CreateFileA("C:\\e2e\\planted-comctl32-was-loaded", GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (mark != INVALID_HANDLE_VALUE)
            CloseHandle(mark);
    }
    return TRUE;
}

extern "C" __declspec(dllexport) BOOL WINAPI InitCommonControlsEx(const void*)
{
    return FALSE;
}
