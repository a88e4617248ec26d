#include "app/run.h"

#include "app/memory.h"
#include "audio/audio_engine.h"
#include "platform/platform.h"
#include "xr/openxr_instance.h"

namespace {

// The main loop: events, one headset frame or a short sleep, then every
// message in the queue. Only a quit message ends it, after the iteration in
// which it was drained.
void runMainLoop() {
    bool quit = false;
    while (!quit) {
        // OpenXR events are polled here once the headset session exists.
        const bool sessionRunning = false;
        if (sessionRunning) {
            // One headset frame.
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
    // 3. The start-up window.
    // 4. The audio thread.
    platformStartThread(audioThreadStart, nullptr);
    // 5. The OpenXR instance, then the system and its properties.
    initOpenXr(g_app.xrContext);
    // 6-12. The renderer: Vulkan instance, device and queue, desktop surface
    //       and swapchain, frame synchronisation, layouts, pipelines, desktop
    //       resources.
    // 13. The start-up window is destroyed.
    // 14. The OpenXR session and everything that hangs on it.

    runMainLoop();

    // Shutdown: the OpenXR teardown, then the renderer's.

    platformShutdownFinished();
    return 0;
}
