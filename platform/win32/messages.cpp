// The main thread's message queue on Windows, and the console control
// handler that turns Ctrl+C, Ctrl+Break and closing the console into quit.
#include <windows.h>

#include <atomic>

#include "platform/platform.h"

namespace {

// Posted by the control handler, which runs on a thread of its own; the main
// thread turns it into its own quit message.
constexpr UINT kQuitRequest = WM_APP + 1;

DWORD g_mainThread = 0;
HANDLE g_shutdownDone = nullptr;
std::atomic<int> g_quitRequests{0};

BOOL WINAPI onConsoleControl(DWORD event) {
    if (g_quitRequests.fetch_add(1) > 0) ExitProcess(1);
    PostThreadMessageW(g_mainThread, kQuitRequest, 0, 0);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: give the shutdown its time
        // (the system allows about five seconds).
        WaitForSingleObject(g_shutdownDone, 4500);
    }
    return TRUE;
}

}  // namespace

void platformInitMessageQueue() {
    g_mainThread = GetCurrentThreadId();
    g_shutdownDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A thread has a queue only once it asked for one.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

bool platformPumpMessage(bool* isQuit) {
    *isQuit = false;
    MSG msg{};
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) == 0) return false;
    if (msg.hwnd == nullptr && msg.message == kQuitRequest) PostQuitMessage(0);
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    *isQuit = msg.message == WM_QUIT;
    return true;
}

void platformPostQuit(int exitCode) { PostQuitMessage(exitCode); }

void platformShutdownFinished() {
    if (g_shutdownDone != nullptr) SetEvent(g_shutdownDone);
}
