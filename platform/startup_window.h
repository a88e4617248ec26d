// The start-up window, which gives the renderer its presentation surface
// while the program starts, and the keyboard's raw input.
#pragma once

#include <cstdint>

#include "platform/window.h"

struct StartupWindow {
    void* moduleInstance;  // the program's module; on X11 the display connection
    void* window;          // null until created (never, without a display); kept after it is destroyed
};

constexpr char16_t kStartupWindowTitle[] = u"Quandelmoritex";
constexpr uint32_t kStartupWindowSize = 800;         // outer width and height
constexpr uint32_t kStartupWindowMinimumSize = 400;  // the least the user may shrink it to
constexpr int32_t kStartupWindowGap = 80;            // between its right edge and the primary monitor
constexpr uint16_t kStartupWindowIcon = 23;          // icon.ico

// Registers the keyboard; a refusal ends the process with a box.
void registerKeyboard();
// Creates, places and shows the window and fills the StartupWindow record.
// Without a display it says so on the console and leaves the record empty;
// a failed creation ends the process with a box.
void createStartupWindow();
void destroyStartupWindow();

// Left of the primary monitor, off it, vertically centred on its height.
struct WindowPlacement {
    int32_t x;
    int32_t y;
};
WindowPlacement placeStartupWindow(const WindowRect& monitor);

// What the procedure does with one message: the reply for the system, and
// the two things it may ask of the program.
struct WindowDecision {
    WindowReply reply;
    bool postQuit;
    bool recreateSwapchain;
};
WindowDecision decideWindowMessage(const WindowEvent& event, bool swapchainExists);

// The procedure the backend calls: decides, then acts.
WindowReply startupWindowMessage(const WindowEvent& event);
