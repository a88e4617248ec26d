/*
 * Works out where the start-up window goes and what each window message should lead to. Both
 * functions are pure: they call no system function and keep no state. The caller carries out the
 * returned decision, posting quit or recreating the swapchain itself.
 */
#include "platform/startup_window.h"

namespace {

constexpr int64_t kHandled = 0;
constexpr int64_t kHandledNoErase = 1;

// Fields not named here become zero or false, so each case sets only what differs.
WindowDecision handled(int64_t result) { return WindowDecision{.reply = {.result = result}}; }

}  // namespace

// With monitor.left = 0, x is 0 - 800 - 80 = -880, which puts the right edge at -80.
WindowPlacement placeStartupWindow(const WindowRect& monitor) {
    const int32_t size = static_cast<int32_t>(kStartupWindowSize);
    return WindowPlacement{
        .x = monitor.left - size - kStartupWindowGap,
        .y = (monitor.bottom - monitor.top - size) / 2,
    };
}

WindowDecision decideWindowMessage(const WindowEvent& event, bool swapchainExists) {
    switch (event.message) {
        case WindowMessage::size: {
            const bool shown =
                event.sizeKind == WindowSizeKind::restored || event.sizeKind == WindowSizeKind::maximized;
            WindowDecision decision = handled(kHandled);
            // A minimized or empty window has no area to present to, so the old swapchain is left
            // alone until a real size arrives.
            decision.recreateSwapchain = shown && event.width != 0 && event.height != 0 && swapchainExists;
            return decision;
        }
        case WindowMessage::close: {
            WindowDecision decision = handled(kHandled);
            decision.postQuit = true;
            return decision;
        }
        case WindowMessage::eraseBackground:
        case WindowMessage::inputLanguageChange:
            return handled(kHandledNoErase);
        case WindowMessage::getMinMaxInfo: {
            WindowDecision decision = handled(kHandled);
            decision.reply.setMinimumTrackSize = true;
            decision.reply.minimumWidth = kStartupWindowMinimumSize;
            decision.reply.minimumHeight = kStartupWindowMinimumSize;
            return decision;
        }
        case WindowMessage::input: {
            const KeyInput& key = event.key;
            WindowDecision decision = handled(kHandled);
            // Only the press counts; releasing Escape does not ask to quit a second time.
            decision.postQuit = key.keyboard && key.foreground && !key.released && key.escape;
            return decision;
        }
        case WindowMessage::activate:
        case WindowMessage::timer:
        case WindowMessage::enterSizeMove:
        case WindowMessage::exitSizeMove:
        case WindowMessage::mouseMove:
        case WindowMessage::leftButtonDown:
        case WindowMessage::leftButtonUp:
        case WindowMessage::rightButtonDown:
        case WindowMessage::rightButtonUp:
            return handled(kHandled);
        case WindowMessage::other:
            break;
    }
    // Also reached by a message value that no case names.
    return WindowDecision{.reply = {.result = 0, .passToDefault = true}};
}
