// The main thread's message queue on Windows, and the console control
// handler that turns Ctrl+C, Ctrl+Break and closing the console into quit.
#include <windows.h>

#include <atomic>

#include "platform/platform.h"

namespace {

// Counted by the control handler, which runs on a thread of its own; the main
// thread turns the first request into its own quit message when it drains its
// queue. (A message posted to the thread would be lost to any modal loop that
// runs meanwhile, such as a start-up message box's.)
HANDLE g_shutdownDone = nullptr;
std::atomic<int> g_quitRequests{0};

BOOL WINAPI onConsoleControl(DWORD event) {
    // A second request ends the process at once, as _exit does on POSIX:
    // ExitProcess would run every DLL's detach while the main thread may be
    // inside the driver or the runtime, and can hang there.
    if (g_quitRequests.fetch_add(1) > 0) {
        platformEndConsoleLine();
        TerminateProcess(GetCurrentProcess(), 1);
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: give the shutdown its time
        // (the system allows about five seconds).
        WaitForSingleObject(g_shutdownDone, 4500);
    }
    return TRUE;
}

}  // namespace

void platformInitMessageQueue() {
    g_shutdownDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A thread has a queue only once it asked for one.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

bool platformPumpMessage(bool* isQuit) {
    *isQuit = false;
    static bool requestDelivered = false;
    if (!requestDelivered && g_quitRequests.load() > 0) {
        requestDelivered = true;
        PostQuitMessage(0);
    }
    MSG msg{};
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) == 0) return false;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    *isQuit = msg.message == WM_QUIT;
    return true;
}

void platformPostQuit(int exitCode) { PostQuitMessage(exitCode); }

void platformShutdownFinished() {
    if (g_shutdownDone != nullptr) SetEvent(g_shutdownDone);
}
