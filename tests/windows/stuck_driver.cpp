// A stand-in for a driver or runtime library that the main thread is inside
// when the user presses Ctrl+C a second time: the library's detach waits for
// the main thread's call to finish, as a driver's teardown waits for its
// work to end, and that call never does. Ending the process by ExitProcess
// runs that detach and hangs; ending it at once does not.
#include <windows.h>

namespace {
HANDLE g_callFinished = nullptr;
}

extern "C" __declspec(dllexport) void stuckDriverHoldForEver() {
    for (;;) Sleep(INFINITE);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_callFinished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (reason == DLL_PROCESS_DETACH) WaitForSingleObject(g_callFinished, INFINITE);
    return TRUE;
}
