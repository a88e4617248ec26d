// The renderer's start-up (steps 6 to 12: instance to desktop resources) on
// whatever Vulkan the loader finds, timed over a few runs, and the scratch
// memory it takes. Run by hand; figures, not a verdict.
//
//   renderer_startup [runs]        (DISPLAY set: with the start-up window)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/globals.h"
#include "app/startup_window_steps.h"
#include "core/memory.h"
#include "platform/startup_window.h"
#include "render/renderer.h"
#include "render/shutdown.h"
#include "render/textures.h"
#include "render/vulkan_context.h"
#include "render/vulkan_device.h"
#include "xr/xr_context.h"

namespace {

constexpr uint8_t kUntouched = 0xA5;

// The furthest byte of the short region that start-up wrote: the region is
// marked first, and the arena's blocks are written as they are used.
uint64_t shortHighWater(const uint8_t* start, uint64_t bytes) {
    for (uint64_t i = bytes; i > 0; --i) {
        if (start[i - 1] != kUntouched) return i;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    reserveMemory(40, 40);
    uint8_t* shortStart = g_app.shortArena->entries[0].start;
    const uint64_t shortBytes = static_cast<uint64_t>(g_app.shortArena->end - shortStart);
    const uint32_t longCount = g_app.longArena->count;
    createStartupWindow();

    double total = 0, best = 1e9, worst = 0;
    uint64_t highWater = 0;
    for (int run = 0; run < runs; ++run) {
        std::memset(shortStart, kUntouched, shortBytes);
        const auto begin = std::chrono::steady_clock::now();
        // No runtime is asked: the start-up as it runs without one.
        createVulkanInstance(nullptr);
        createVulkanDevice(VK_NULL_HANDLE, nullptr);
        setUpDesktopRenderer();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        const uint64_t written = shortHighWater(shortStart, shortBytes);
        highWater = written > highWater ? written : highWater;
        destroyRenderer();
        *g_app.vulkanContext = {};
        *g_app.textureTable = {};
        total += ms;
        best = ms < best ? ms : best;
        worst = ms > worst ? ms : worst;
    }
    destroyStartupWindow();
    std::printf("\nrenderer start-up (steps 6-12), %d runs, %s: mean %.1f ms, min %.1f ms, max %.1f ms\n", runs,
                g_app.startupWindow->window != nullptr ? "with the start-up window" : "without a window", total / runs,
                best, worst);
    std::printf("short arena high-water mark: %llu bytes; long arena blocks taken: %u\n",
                static_cast<unsigned long long>(highWater), g_app.longArena->count - longCount);
    std::printf("global records: VulkanContext %zu, TextureTable %zu, XrContext %zu, StartupWindow %zu bytes\n",
                sizeof(VulkanContext), sizeof(TextureTable), sizeof(XrContext), sizeof(StartupWindow));
    return 0;
}
