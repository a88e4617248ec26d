/*
 * Registers the keyboard and takes the start-up window from creation to destruction, ending the
 * process with exit code 1 when either is refused. The window's messages come back through
 * startupWindowMessage, which carries out what decideWindowMessage chose. The window steps use
 * records reached through g_app, so reserveMemory must have run first.
 */
#include "app/startup_window_steps.h"

#include "core/console.h"
#include "core/fatal_error.h"
#include "core/memory.h"
#include "platform/platform.h"
#include "platform/startup_window.h"
#include "render/desktop_swapchain.h"
#include "render/vulkan_context.h"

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
            // The emptied record has a null window, so destroyStartupWindow later does nothing.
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
    // Placement needs the window's handle to find its monitor, so it follows creation; only the
    // created case gets this far.
    const WindowPlacement placement = placeStartupWindow(platformPrimaryMonitor(record.window));
    platformPlaceWindow(record.window, placement.x, placement.y, kStartupWindowSize, kStartupWindowSize);
}

void destroyStartupWindow() {
    const StartupWindow& record = *g_app.startupWindow;
    if (record.window != nullptr) platformDestroyWindow(record.window);
}

WindowReply startupWindowMessage(const WindowEvent& event) {
    // The window exists before the desktop swapchain does, so the decision must know whether there
    // is one yet.
    const WindowDecision decision = decideWindowMessage(event, g_app.vulkanContext->swapchain != VK_NULL_HANDLE);
    // runMainLoop ends once it drains this message.
    if (decision.postQuit) platformPostQuit(0);
    if (decision.recreateSwapchain) recreateDesktopSwapchain();
    return decision.reply;
}
