// Gives the program that Ctrl+C goes to a thread that does nothing but wait.
//
// ctrl_c.exe starts a thread in the program as Windows does, but Wine makes
// that thread inside the program: its server asks a thread of the program
// that is waiting on the server to make it, and when none is waiting, it
// interrupts one with a signal and makes the thread from the signal handler.
// A thread interrupted inside a host library (lavapipe compiling a pipeline,
// the dynamic loader, PulseAudio) may hold the C heap's lock or the loader's,
// which the new thread needs: the program then hangs for ever (or Wine
// crashes). With this thread always waiting, Wine makes the thread in it and
// interrupts nobody; the program's own threads run as they would have.
//
// The box watcher loads this library and sets its hook for every thread of
// the desktop; Wine loads it into each program that makes a window, where it
// starts its thread only when the program is the one that QMX_WINE_CTRL_C_TARGET
// names (the harness sets it).
#include <windows.h>

#include <cwchar>

namespace {

// On an event nobody sets: a wait on the server. (Wine's Sleep waits
// without it, where the server would not count the thread as waiting.)
DWORD WINAPI waitForEver(void* never) {
    for (;;) WaitForSingleObject(never, INFINITE);
}

bool isCtrlCTarget() {
    wchar_t target[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"QMX_WINE_CTRL_C_TARGET", target, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    wchar_t path[MAX_PATH] = {};
    const DWORD pathLength = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (pathLength == 0 || pathLength >= MAX_PATH) return false;
    const wchar_t* name = path;
    for (const wchar_t* c = path; *c != L'\0'; ++c) {
        if (*c == L'\\' || *c == L'/') name = c + 1;
    }
    return _wcsicmp(name, target) == 0;
}

}  // namespace

// The hook itself changes nothing: it only makes Wine load this library.
extern "C" __declspec(dllexport) LRESULT CALLBACK ctrlCListenerHook(int code, WPARAM wParam, LPARAM lParam) {
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    DisableThreadLibraryCalls(module);
    if (isCtrlCTarget()) {
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE thread = never != nullptr ? CreateThread(nullptr, 0, waitForEver, never, 0, nullptr) : nullptr;
        if (thread != nullptr) CloseHandle(thread);
    }
    return TRUE;
}
