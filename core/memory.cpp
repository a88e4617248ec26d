#include "core/memory.h"

#include "core/console.h"
#include "core/fatal_error.h"
#include "platform/startup_window.h"
#include "audio/audio_engine.h"
#include "platform/platform.h"
#include "render/textures.h"
#include "render/vulkan_context.h"
#include "xr/xr_context.h"

AppGlobals g_app;

const char16_t kShortMemoryExhausted[] = u"Don't have enough short mem.";
const char16_t kLongMemoryExhausted[] = u"Don't have enough long mem.";

namespace {

constexpr uint64_t kBlockGranule = 16;

// Always a multiple of 16 and always more than the request, so a request of
// 0 still takes a block and consecutive blocks stay 16-byte aligned.
uint64_t roundBlock(uint64_t bytes) { return (bytes / kBlockGranule + 1) * kBlockGranule; }

[[noreturn]] void memoryExhausted(const char16_t* text) {
    showFatalErrorBox(text);
    platformExit(1);
}

// The free position after a block, or exhaustion when it lies beyond the end.
uint8_t* freePositionAfter(uint8_t* start, uint64_t size, uint8_t* end, const char16_t* exhausted) {
    const uintptr_t next = reinterpret_cast<uintptr_t>(start) + size;
    if (next < reinterpret_cast<uintptr_t>(start) || next > reinterpret_cast<uintptr_t>(end)) {
        memoryExhausted(exhausted);
    }
    return start + size;
}

uint64_t alignUp(uint64_t offset, uint64_t alignment) { return (offset + alignment - 1) / alignment * alignment; }

template <typename T>
T* carve(uint8_t* block, uint64_t* offset) {
    *offset = alignUp(*offset, alignof(T));
    T* object = reinterpret_cast<T*>(block + *offset);
    *offset += sizeof(T);
    return object;
}

}  // namespace

void ShortArena::init(ArenaEntry* table, uint32_t tableCapacity, uint8_t* memoryStart, uint8_t* memoryEnd) {
    entries = table;
    end = memoryEnd;
    capacity = tableCapacity;
    top = 0;
    entries[0].start = memoryStart;
    entries[0].size = 0;
}

uint8_t* ShortArena::push(uint64_t bytes) {
    const uint64_t size = roundBlock(bytes);
    ArenaEntry& block = entries[top];
    block.size = size;
    ++top;
    if (top >= capacity) platformTrap();
    ArenaEntry& free = entries[top];
    free.size = 0;
    free.start = freePositionAfter(block.start, size, end, kShortMemoryExhausted);
    return block.start;
}

void ShortArena::pop(void* blockStart) {
    if (top == 0 || entries[top - 1].start != blockStart) platformTrap();
    entries[top - 1].size = 0;
    --top;
}

void LongArena::init(ArenaEntry* table, uint32_t tableCapacity, uint8_t* memoryStart, uint8_t* memoryEnd) {
    entries = table;
    end = memoryEnd;
    count = 0;
    capacity = tableCapacity;
    entries[0].start = memoryStart;
    entries[0].size = 0;
}

LongAllocation LongArena::push(uint64_t bytes) {
    const uint64_t size = roundBlock(bytes);
    ArenaEntry& block = entries[count];
    block.size = size;
    ++count;
    if (count >= capacity) platformTrap();
    ArenaEntry& free = entries[count];
    free.size = 0;
    free.start = freePositionAfter(block.start, size, end, kLongMemoryExhausted);
    return LongAllocation{block.start, size};
}

void ShortBlock::take(uint32_t bytes) {
    start = nullptr;
    size = 0;
    start = g_app.shortArena->push(bytes);
    if (start != nullptr) size = bytes;
}

void ShortBlock::giveBack() { g_app.shortArena->pop(start); }

void ShortBlock::zero() {
    for (uint32_t i = 0; i < size; ++i) start[i] = 0;
}

void LongBlock::take(uint32_t bytes) {
    start = nullptr;
    size = 0;
    const LongAllocation allocation = g_app.longArena->push(bytes);
    if (allocation.start != nullptr) {
        start = allocation.start;
        size = static_cast<uint32_t>(allocation.size);
    }
}

void LongBlock::zero() {
    for (uint32_t i = 0; i < size; ++i) start[i] = 0;
}

void ScratchString::init(uint16_t characterCapacity) {
    length = 0;
    capacity = characterCapacity;
    storage.take(uint32_t{characterCapacity} + 1);
    storage.zero();
    text = reinterpret_cast<char*>(storage.data());
}

void ScratchString::release() { storage.giveBack(); }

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
