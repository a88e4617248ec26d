#include "app/globals.h"

#include "audio/audio_engine.h"
#include "core/console.h"
#include "platform/platform.h"
#include "platform/startup_window.h"
#include "render/textures.h"
#include "render/vulkan_context.h"
#include "xr/xr_context.h"

namespace {

uint64_t alignUp(uint64_t offset, uint64_t alignment) { return (offset + alignment - 1) / alignment * alignment; }

template <typename T>
T* carve(uint8_t* block, uint64_t* offset) {
    *offset = alignUp(*offset, alignof(T));
    T* object = reinterpret_cast<T*>(block + *offset);
    *offset += sizeof(T);
    return object;
}

}  // namespace

void carveGlobals(uint8_t* block, AppGlobals* globals) {
    // First group, from the start of the block: the start-up window, the
    // Vulkan context, the memory properties and the OpenXR context.
    uint64_t offset = 0;
    globals->startupWindow = carve<StartupWindow>(block, &offset);
    globals->vulkanContext = carve<VulkanContext>(block, &offset);
    globals->memoryProperties = carve<VkPhysicalDeviceMemoryProperties>(block, &offset);
    globals->xrContext = carve<XrContext>(block, &offset);

    // Second group, from 4096 on (or after the first group, should it ever
    // outgrow that).
    offset = offset > kSecondGroupOffset ? offset : kSecondGroupOffset;
    globals->textureTable = carve<TextureTable>(block, &offset);
    globals->audioEngine = carve<AudioEngine>(block, &offset);

    globals->shortArena = carve<ShortArena>(block, &offset);
    ArenaEntry* shortTable = reinterpret_cast<ArenaEntry*>(block + offset);
    offset += sizeof(ArenaEntry) * kShortArenaEntries;

    globals->longArena = carve<LongArena>(block, &offset);
    ArenaEntry* longTable = reinterpret_cast<ArenaEntry*>(block + offset);
    offset += sizeof(ArenaEntry) * kLongArenaEntries;

    // The tables hang off the arena records; init places them there.
    globals->shortArena->entries = shortTable;
    globals->longArena->entries = longTable;
    if (offset > kGlobalBlockBytes) platformTrap();
}

void reserveMemory(uint32_t shortMiB, uint32_t longMiB) {
    const bool largePages = platformEnableLargePages();

    // Sizes in 32 bits, as the regions are asked for.
    const uint32_t globalBytes = static_cast<uint32_t>(kGlobalBlockBytes);
    const uint32_t shortBytes = shortMiB * 1048576u;
    const uint32_t longBytes = longMiB * 1048576u;

    uint8_t* regions[3] = {};
    const uint32_t sizes[3] = {globalBytes, shortBytes, longBytes};
    bool failed = false;
    uint32_t error = 0;
    for (int i = 0; i < 3; ++i) {
        uint32_t callError = 0;
        regions[i] = static_cast<uint8_t*>(platformAllocate(sizes[i], largePages, &callError));
        if (regions[i] == nullptr && !failed) {
            failed = true;
            error = callError;
        }
    }
    if (failed) {
        openConsole()
            .write("\nVirtualAlloc error: ")
            .writeNumber(error)
            .write(" ")
            .write(error == 1450 ? "ERROR_NO_SYSTEM_RESOURCES" : "Unknown Error.");
        // Nothing can be carved from a missing region: there is no way on.
        platformExit(1);
    }

    carveGlobals(regions[0], &g_app);
    g_app.shortArena->init(g_app.shortArena->entries, kShortArenaEntries, regions[1], regions[1] + shortBytes);
    g_app.longArena->init(g_app.longArena->entries, kLongArenaEntries, regions[2], regions[2] + longBytes);
}
