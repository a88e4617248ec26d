// The start-up window's portable side, which the backends and the program
// share: its record, its fixed properties, where it goes and what each of its
// messages means. The window gives the renderer its presentation surface
// while the program starts.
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
