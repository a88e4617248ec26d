// Watches the desktop of its Wine prefix for "Fatal Error" message boxes. A
// modal box would hold the program under test forever: each one seen is
// reported on standard output with its text, and its OK button is pressed.
// Runs until it is ended, or for the seconds given as its argument; says
// "watching" once it is (the harness starts the program after that line).
// With QMX_CTRL_C_LISTENER naming ctrl_c_listener.dll (a Windows path), that
// library's hook is first set for every thread of the desktop, so that the
// program Ctrl+C goes to gets a waiting thread (see ctrl_c_listener.cpp).
// With QMX_BOX_RESIZE_WINDOW naming a window class, the first box seen is
// left up until that window has been asked to become 640 x 480: a resize that
// reaches the program inside the box's modal loop.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    return bytes;
}

std::wstring windowText(HWND window) {
    wchar_t buffer[2048] = {};
    GetWindowTextW(window, buffer, 2048);
    return buffer;
}

std::wstring className(HWND window) {
    wchar_t buffer[256] = {};
    GetClassNameW(window, buffer, 256);
    return buffer;
}

BOOL CALLBACK collectStaticText(HWND child, LPARAM text) {
    if (className(child) == L"Static") {
        const std::wstring piece = windowText(child);
        auto* all = reinterpret_cast<std::wstring*>(text);
        if (!piece.empty()) *all += (all->empty() ? L"" : L" ") + piece;
    }
    return TRUE;
}

BOOL CALLBACK collectBoxes(HWND window, LPARAM boxes) {
    // A message box is a dialog (class #32770) captioned as the program's.
    if (IsWindowVisible(window) && className(window) == L"#32770" && windowText(window) == L"Fatal Error") {
        reinterpret_cast<std::vector<HWND>*>(boxes)->push_back(window);
    }
    return TRUE;
}

// Asynchronously: the window's thread is inside a modal loop, and its
// answer may be another box that only this watcher can press.
bool resizeWindowOfClass(const char* windowClass) {
    const std::wstring name(windowClass, windowClass + std::strlen(windowClass));
    HWND window = FindWindowW(name.c_str(), nullptr);
    if (window == nullptr) return false;
    return SetWindowPos(window, nullptr, 0, 0, 640, 480,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS) != FALSE;
}

// The hook stays set while this process runs.
bool setCtrlCListenerHook() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"QMX_CTRL_C_LISTENER", path, MAX_PATH);
    if (length == 0) return true;
    if (length >= MAX_PATH) return false;
    HMODULE listener = LoadLibraryW(path);
    FARPROC hook = listener != nullptr ? GetProcAddress(listener, "ctrlCListenerHook") : nullptr;
    return hook != nullptr &&
           SetWindowsHookExW(WH_CBT, reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(hook)), listener, 0) != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long seconds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    const ULONGLONG end = GetTickCount64() + seconds * 1000ull;
    std::vector<HWND> reported;
    const char* resizeClass = std::getenv("QMX_BOX_RESIZE_WINDOW");
    bool resized = resizeClass == nullptr || resizeClass[0] == '\0';
    if (!setCtrlCListenerHook()) {
        std::printf("the Ctrl+C listener's hook was not set (error %lu)\n", GetLastError());
        return 1;
    }
    std::printf("watching\n");
    std::fflush(stdout);
    while (seconds == 0 || GetTickCount64() < end) {
        std::vector<HWND> boxes;
        EnumWindows(collectBoxes, reinterpret_cast<LPARAM>(&boxes));
        for (HWND box : boxes) {
            bool seen = false;
            for (HWND r : reported) seen = seen || r == box;
            if (!seen) {
                std::wstring text;
                EnumChildWindows(box, collectStaticText, reinterpret_cast<LPARAM>(&text));
                std::printf("Fatal Error box: %s\n", utf8(text).c_str());
                std::fflush(stdout);
                reported.push_back(box);
            }
            if (!resized) {
                resized = true;
                std::printf("resize of %s %s\n", resizeClass, resizeWindowOfClass(resizeClass) ? "asked" : "failed");
                std::fflush(stdout);
                continue;  // pressed next round, after the resize
            }
            // Pressed again while it stays: a press can arrive before the
            // box's own message loop runs.
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
        }
        Sleep(100);
    }
    return 0;
}
