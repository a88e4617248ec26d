#include "platform/entry.h"

#include "app/globals.h"
#include "app/startup_window_steps.h"
#include "audio/audio_engine.h"
#include "core/memory.h"
#include "platform/platform.h"
#include "render/renderer.h"
#include "render/shutdown.h"
#include "render/vulkan_device.h"
#include "xr/frame_loop.h"
#include "xr/openxr_instance.h"
#include "xr/session.h"

namespace {

// 6. The Vulkan instance, with the instance extensions the runtime asks for.
void createVulkanInstanceForRuntime(XrContext* xr) {
    ScratchString text;
    text.init(kRequiredExtensionTextChars);
    FixedArray<const char*> names;
    names.init(kRequiredExtensionNames);
    getVulkanInstanceRequirements(xr, &text, &names);
    createVulkanInstance(&names);
    names.release();
    text.release();
}

// 7. The device on the GPU the runtime names, with the device extensions it
//    asks for. Without an instance there is nothing to ask about.
void createVulkanDeviceForRuntime(XrContext* xr) {
    const VkInstance instance = g_app.vulkanContext->instance;
    if (instance == VK_NULL_HANDLE) return;
    ScratchString text;
    text.init(kRequiredExtensionTextChars);
    FixedArray<const char*> names;
    names.init(kRequiredExtensionNames);
    VkPhysicalDevice runtimeDevice = VK_NULL_HANDLE;
    getVulkanDeviceRequirements(xr, instance, &runtimeDevice, &text, &names);
    createVulkanDevice(runtimeDevice, &names);
    names.release();
    text.release();
}

// The main loop: events, one headset frame or a short sleep, then every
// message in the queue. Only a quit message ends it, after the iteration in
// which it was drained.
void runMainLoop() {
    bool quit = false;
    while (!quit) {
        XrContext* xr = g_app.xrContext;
        pollEvent(xr);
        if (xr->m_sessionRunning == 1) {
            renderFrame(xr);
        } else {
            platformSleep(kIdleSleepMilliseconds);
        }
        bool isQuit = false;
        while (platformPumpMessage(&isQuit)) {
            if (isQuit) quit = true;
        }
    }
}

}  // namespace

int run() {
    // Ctrl+C, Ctrl+Break, a closing console, SIGINT and SIGTERM post a quit
    // message, so they lead through the orderly shutdown below.
    platformInitMessageQueue();

    // 1. Memory blocks and every global object.
    reserveMemory(40, 40);

    // 2. Keyboard registration for raw input.
    registerKeyboard();
    // 3. The start-up window.
    createStartupWindow();
    // 4. The audio thread.
    platformStartThread(audioThreadStart, nullptr);
    // 5. The OpenXR instance, then the system and its properties.
    initOpenXr(g_app.xrContext);
    // 6-7. The Vulkan instance, device and queue, as the runtime requires.
    createVulkanInstanceForRuntime(g_app.xrContext);
    createVulkanDeviceForRuntime(g_app.xrContext);
    // 8-12. The desktop surface and swapchain, frame synchronisation,
    //       layouts, pipelines and desktop resources.
    setUpDesktopRenderer();
    // 13. The start-up window goes; its surface and swapchain stay to the end.
    destroyStartupWindow();
    // 14. The OpenXR session and everything that hangs on it.
    createSession(g_app.xrContext);

    runMainLoop();

    // Shutdown: the OpenXR teardown (which takes the headset's Vulkan objects
    // first), then the renderer's.
    shutdownOpenXr(g_app.xrContext);
    destroyRenderer();

    platformShutdownFinished();
    return 0;
}
