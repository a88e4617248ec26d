// The start-up window's portable decisions: the placement and the
// procedure's table, whatever backend translates the messages.
#include <gtest/gtest.h>

#include "platform/startup_window.h"

namespace {

// A monitor's edges and the window's expected top left corner.
struct PlacementCase {
    WindowRect monitor;
    int32_t x;
    int32_t y;
};

TEST(StartupWindowPlacement, LeftOfThePrimaryMonitorAndCentredOnItsHeight) {
    // x is the monitor's left edge minus 880, whatever its width. y is half of the height minus
    // 800: 1080 gives 280 / 2 = 140, and 768 gives -32 / 2 = -16. Odd differences are cut towards
    // zero, so 797 gives -3 / 2 = -1.
    const PlacementCase cases[] = {
        {{0, 0, 1920, 1080}, -880, 140},     {{0, 0, 1280, 768}, -880, -16},
        {{0, 0, 1280, 799}, -880, 0},  // -1 / 2 truncates to 0
        {{0, 0, 1280, 1081}, -880, 140},     {{0, 0, 1280, 797}, -880, -1},
        {{1920, 0, 3840, 1080}, 1040, 140},  {{0, 300, 1920, 1380}, -880, 140},  // the monitor's top is not added
        {{-1280, -200, 0, 824}, -2160, 112},
    };
    for (const PlacementCase& c : cases) {
        const WindowPlacement placement = placeStartupWindow(c.monitor);
        // The rows have no names, so a failure prints the monitor's edges.
        EXPECT_EQ(placement.x, c.x) << c.monitor.left << "," << c.monitor.top << " " << c.monitor.right << ","
                                    << c.monitor.bottom;
        EXPECT_EQ(placement.y, c.y) << c.monitor.left << "," << c.monitor.top << " " << c.monitor.right << ","
                                    << c.monitor.bottom;
    }
}

// One event, whether a swapchain exists, and the decision expected. Rows are filled by position,
// so two of the bools swapped would still compile; keep the order of the fields and the rows in
// step.
struct MessageCase {
    const char* name;
    WindowEvent event;
    bool swapchainExists;
    int64_t result;
    bool passToDefault;
    bool postQuit;
    bool recreateSwapchain;
    bool setMinimumTrackSize;
};

// The three helpers name just the fields their message needs and leave the rest of the event at
// its defaults.
WindowEvent message(WindowMessage m) { return WindowEvent{.message = m}; }
WindowEvent size(WindowSizeKind kind, uint32_t width, uint32_t height) {
    return WindowEvent{.message = WindowMessage::size, .sizeKind = kind, .width = width, .height = height};
}
// The four flags are passed on by position, in the order of these parameters.
WindowEvent key(bool keyboard, bool foreground, bool released, bool escape) {
    return WindowEvent{.message = WindowMessage::input, .key = {keyboard, foreground, released, escape}};
}

TEST(StartupWindowProcedure, Table) {
    using enum WindowSizeKind;
    // The swapchain is recreated only for a restored or maximised window with both sides above
    // zero and a swapchain already there; each size row after the first two breaks one of these
    // conditions. Escape quits only as a press, from a keyboard, in the foreground, and again each
    // row below it changes one condition. Messages that are handled but need no action still keep
    // passToDefault false; that is left to the unknown ones.
    const MessageCase cases[] = {
        {"restored with a swapchain", size(restored, 640, 480), true, 0, false, false, true, false},
        {"maximised with a swapchain", size(maximized, 1920, 1000), true, 0, false, false, true, false},
        {"restored, no width", size(restored, 0, 480), true, 0, false, false, false, false},
        {"restored, no height", size(restored, 640, 0), true, 0, false, false, false, false},
        {"minimised", size(minimized, 640, 480), true, 0, false, false, false, false},
        {"max show", size(maxShow, 640, 480), true, 0, false, false, false, false},
        {"max hide", size(maxHide, 640, 480), true, 0, false, false, false, false},
        {"before the swapchain", size(restored, 640, 480), false, 0, false, false, false, false},
        {"close", message(WindowMessage::close), true, 0, false, true, false, false},
        {"activate", message(WindowMessage::activate), true, 0, false, false, false, false},
        {"erase background", message(WindowMessage::eraseBackground), true, 1, false, false, false, false},
        {"input language", message(WindowMessage::inputLanguageChange), true, 1, false, false, false, false},
        {"min-max info", message(WindowMessage::getMinMaxInfo), true, 0, false, false, false, true},
        {"timer", message(WindowMessage::timer), true, 0, false, false, false, false},
        {"enter size-move", message(WindowMessage::enterSizeMove), true, 0, false, false, false, false},
        {"exit size-move", message(WindowMessage::exitSizeMove), true, 0, false, false, false, false},
        {"mouse move", message(WindowMessage::mouseMove), true, 0, false, false, false, false},
        {"left down", message(WindowMessage::leftButtonDown), true, 0, false, false, false, false},
        {"left up", message(WindowMessage::leftButtonUp), true, 0, false, false, false, false},
        {"right down", message(WindowMessage::rightButtonDown), true, 0, false, false, false, false},
        {"right up", message(WindowMessage::rightButtonUp), true, 0, false, false, false, false},
        {"anything else", message(WindowMessage::other), true, 0, true, false, false, false},
        {"Escape pressed", key(true, true, false, true), true, 0, false, true, false, false},
        {"Escape released", key(true, true, true, true), true, 0, false, false, false, false},
        {"Escape in the background", key(true, false, false, true), true, 0, false, false, false, false},
        {"another key", key(true, true, false, false), true, 0, false, false, false, false},
        {"not a keyboard", key(false, true, false, true), true, 0, false, false, false, false},
    };
    for (const MessageCase& c : cases) {
        // The swapchain's existence is an argument and the outcome comes back as data, so the
        // table needs neither a window nor a device.
        const WindowDecision d = decideWindowMessage(c.event, c.swapchainExists);
        EXPECT_EQ(d.reply.result, c.result) << c.name;
        EXPECT_EQ(d.reply.passToDefault, c.passToDefault) << c.name;
        EXPECT_EQ(d.postQuit, c.postQuit) << c.name;
        EXPECT_EQ(d.recreateSwapchain, c.recreateSwapchain) << c.name;
        EXPECT_EQ(d.reply.setMinimumTrackSize, c.setMinimumTrackSize) << c.name;
        // The minimum size has a meaning only when the reply says it is set, so the other rows
        // leave it unchecked.
        if (c.setMinimumTrackSize) {
            EXPECT_EQ(d.reply.minimumWidth, 400u) << c.name;
            EXPECT_EQ(d.reply.minimumHeight, 400u) << c.name;
        }
    }
}

}  // namespace
