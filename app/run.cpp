#include "platform/entry.h"

#include "core/memory.h"
#include "platform/startup_window.h"
#include "audio/audio_engine.h"
#include "platform/platform.h"
#include "render/renderer.h"
#include "render/shutdown.h"
#include "xr/frame_loop.h"
#include "xr/openxr_instance.h"
#include "xr/session.h"

namespace {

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
            platformSleep(20);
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
    // 6-12. The renderer: Vulkan instance, device and queue, desktop surface
    //       and swapchain, frame synchronisation, layouts, pipelines, desktop
    //       resources.
    setUpRenderer();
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
