#include "platform/startup_window.h"

#include "core/console.h"
#include "core/fatal_error.h"
#include "core/memory.h"
#include "platform/platform.h"
#include "render/desktop_swapchain.h"
#include "render/vulkan_context.h"

namespace {

constexpr int64_t kHandled = 0;
constexpr int64_t kHandledNoErase = 1;

WindowDecision handled(int64_t result) { return WindowDecision{.reply = {.result = result}}; }

}  // namespace

void registerKeyboard() {
    if (!platformRegisterKeyboard()) {
        showFatalErrorBox(u"Failure during registration of keyboard");
        platformExit(1);
    }
}

void createStartupWindow() {
    StartupWindow& record = *g_app.startupWindow;
    const WindowSetup setup = {
        .title = kStartupWindowTitle,
        .width = kStartupWindowSize,
        .height = kStartupWindowSize,
        .iconId = kStartupWindowIcon,
        .minimumWidth = kStartupWindowMinimumSize,
        .minimumHeight = kStartupWindowMinimumSize,
        .procedure = startupWindowMessage,
    };
    switch (platformCreateWindow(setup, &record.moduleInstance, &record.window)) {
        case WindowCreation::created:
            break;
        case WindowCreation::noDisplay:
            record = {};
            openConsole().write("\nNo display: starting without the start-up window");
            return;
        case WindowCreation::classFailed:
            showFatalErrorBox(u"Failure during RegisterClassEx");
            platformExit(1);
        case WindowCreation::windowFailed:
            showFatalErrorBox(u"Failure during CreateWindowEx");
            platformExit(1);
    }
    const WindowPlacement placement = placeStartupWindow(platformPrimaryMonitor(record.window));
    platformPlaceWindow(record.window, placement.x, placement.y, kStartupWindowSize, kStartupWindowSize);
}

void destroyStartupWindow() {
    const StartupWindow& record = *g_app.startupWindow;
    if (record.window != nullptr) platformDestroyWindow(record.window);
}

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
    return WindowDecision{.reply = {.result = 0, .passToDefault = true}};
}

WindowReply startupWindowMessage(const WindowEvent& event) {
    const WindowDecision decision = decideWindowMessage(event, g_app.vulkanContext->swapchain != VK_NULL_HANDLE);
    if (decision.postQuit) platformPostQuit(0);
    if (decision.recreateSwapchain) recreateDesktopSwapchain();
    return decision.reply;
}
