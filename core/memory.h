// All of the program's memory: three blocks reserved once at start-up, the
// global objects carved from the first, a strict stack of scratch blocks and
// a grow-only region over the other two, and the small containers on top.
#pragma once

#include <cstdint>

struct ArenaEntry {
    uint8_t* start;
    uint64_t size;  // 0 for the free position
};

// Blocks are given back last-taken-first; entry `top` is the free position.
struct ShortArena {
    ArenaEntry* entries;
    uint8_t* end;
    uint32_t capacity;
    uint32_t top;

    void init(ArenaEntry* table, uint32_t tableCapacity, uint8_t* memoryStart, uint8_t* memoryEnd);
    uint8_t* push(uint64_t bytes);
    void pop(void* blockStart);
};

struct LongAllocation {
    uint8_t* start;
    uint64_t size;  // rounded
};

// Blocks live until the process ends; nothing is given back.
struct LongArena {
    ArenaEntry* entries;
    uint8_t* end;
    uint32_t count;
    uint32_t capacity;

    void init(ArenaEntry* table, uint32_t tableCapacity, uint8_t* memoryStart, uint8_t* memoryEnd);
    LongAllocation push(uint64_t bytes);
};

constexpr uint32_t kShortArenaEntries = 128;
constexpr uint32_t kLongArenaEntries = 512;
constexpr uint64_t kGlobalBlockBytes = 2u * 1024u * 1024u;
constexpr uint64_t kSecondGroupOffset = 4096;

// The exhaustion texts, shown in a "Fatal Error" box before exit code 1.
extern const char16_t kShortMemoryExhausted[];
extern const char16_t kLongMemoryExhausted[];

// A block of the global ShortArena.
struct ShortBlock {
    uint8_t* start;
    uint32_t size;  // as requested

    void take(uint32_t bytes);
    void giveBack();
    void zero();
    uint8_t* data() const { return start; }
};

// A block of the global LongArena; dropping it does nothing.
struct LongBlock {
    uint8_t* start;
    uint32_t size;  // rounded

    void take(uint32_t bytes);
    void zero();
    uint8_t* data() const { return start; }
};

template <typename T>
struct FixedArray {
    uint32_t count;
    uint32_t capacity;
    ShortBlock storage;
    T* items;

    void init(uint32_t elementCapacity) {
        count = 0;
        capacity = elementCapacity;
        storage.take(storageBytes(elementCapacity));
        items = reinterpret_cast<T*>(storage.data());
    }
    void release() { storage.giveBack(); }
    void clear() {
        storage.zero();
        count = 0;
    }
    // Beyond capacity the value is dropped: the array keeps its first elements.
    void push(const T& value) {
        if (capacity < count + 1) return;
        items[count] = value;
        ++count;
    }
    T* at(uint32_t index) { return items + index; }
    uint32_t size() const { return count; }
    T* data() { return items; }

private:
    // Capacities come from counts an outside runtime reports; a product that
    // does not fit the block size is asked for in full so that the arena stops
    // the program instead of handing out a block smaller than the array.
    static uint32_t storageBytes(uint32_t elementCapacity) {
        const uint64_t bytes = uint64_t{elementCapacity} * sizeof(T);
        return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
    }
};

// A NUL-terminated text buffer of `capacity` characters plus the NUL.
struct ScratchString {
    uint16_t length;
    uint16_t capacity;
    ShortBlock storage;
    char* text;

    void init(uint16_t characterCapacity);
    void release();
    char* chars() { return text; }
    void setLength(uint16_t newLength) { length = newLength; }
};

// Objects of the later subsystems, defined by their owners and carved by the
// application, the one place that knows them all.
struct StartupWindow;
struct VulkanContext;
struct VkPhysicalDeviceMemoryProperties;
struct XrContext;
struct TextureTable;
struct AudioEngine;

// The one process-wide record; zero until reserveMemory fills it, then fixed.
struct AppGlobals {
    StartupWindow* startupWindow;
    VulkanContext* vulkanContext;
    VkPhysicalDeviceMemoryProperties* memoryProperties;
    XrContext* xrContext;
    TextureTable* textureTable;
    AudioEngine* audioEngine;
    ShortArena* shortArena;
    LongArena* longArena;
};

extern AppGlobals g_app;
