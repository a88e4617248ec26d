// The start-up window's Win32 side under Wine, on the harness's own Xvfb:
// its place beside the primary monitor, and the two quit requests it turns
// into a quit message while it exists.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/globals.h"
#include "app/startup_window_steps.h"
#include "core/memory.h"
#include "platform/startup_window.h"

namespace {

// Removes and dispatches every message for up to `limit`, as the main loop's
// drain does; the number of quit messages among them.
int pumpCountingQuits(std::chrono::milliseconds limit) {
    int quits = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
            if (message.message == WM_QUIT) ++quits;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
    return quits;
}

void sendKey(WORD key) {
    INPUT inputs[2] = {};
    for (INPUT& input : inputs) {
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    }
    inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
    ASSERT_EQ(SendInput(2, inputs, sizeof(INPUT)), 2u);
}

// One window for the suite, as in the program: its class is registered once.
class StartupWindowUnderWine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        reserveMemory(40, 40);
        registerKeyboard();
        createStartupWindow();
        window = static_cast<HWND>(g_app.startupWindow->window);
    }

    static void TearDownTestSuite() { destroyStartupWindow(); }

    void SetUp() override {
        ASSERT_NE(window, nullptr);
        pumpCountingQuits(std::chrono::milliseconds(200));  // what came before
    }

    static HWND window;
};

HWND StartupWindowUnderWine::window = nullptr;

TEST_F(StartupWindowUnderWine, SitsEightyPixelsLeftOfThePrimaryMonitorCentredOnItsHeight) {
    struct Case {
        int screenWidth, screenHeight, left, top;
    };
    // The screen is the harness's Xvfb (QMX_WINE_SCREEN).
    const Case cases[] = {{1920, 1080, -880, 140}, {1280, 768, -880, -16}, {1024, 799, -880, 0}};
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    const Case* expected = nullptr;
    for (const Case& c : cases) {
        if (c.screenWidth == width && c.screenHeight == height) expected = &c;
    }
    ASSERT_NE(expected, nullptr) << "no expectation for a " << width << "x" << height << " screen";
    RECT rect = {};
    ASSERT_TRUE(GetWindowRect(window, &rect));
    EXPECT_EQ(rect.left, expected->left);
    EXPECT_EQ(rect.top, expected->top);
    // 800 x 800, but no taller than the system lets a window be (the screen
    // and its frame): Windows holds SetWindowPos to that too.
    EXPECT_EQ(rect.right - rect.left, 800);
    EXPECT_EQ(rect.bottom - rect.top, std::min(800, GetSystemMetrics(SM_CYMAXTRACK)));
    EXPECT_TRUE(IsWindowVisible(window));
}

TEST_F(StartupWindowUnderWine, CloseSentDuringStartUpPostsOneQuitAndKeepsTheWindow) {
    EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
    MSG quit = {};
    EXPECT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(quit.wParam, 0u);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(pumpCountingQuits(std::chrono::milliseconds(200)), 0);
}

TEST_F(StartupWindowUnderWine, EscapeThroughRawInputPostsOneQuitOtherKeysNone) {
    // The user's click on the window: raw input follows the keyboard focus.
    SetForegroundWindow(window);
    pumpCountingQuits(std::chrono::milliseconds(200));
    sendKey('A');
    EXPECT_EQ(pumpCountingQuits(std::chrono::milliseconds(500)), 0) << "a key other than Escape";
    sendKey(VK_ESCAPE);
    EXPECT_EQ(pumpCountingQuits(std::chrono::milliseconds(1000)), 1) << "Escape pressed and released";
}

}  // namespace
