/*
 * Carves blocks off the front of caller-supplied memory ranges, keeping one table entry per block
 * plus one for the free position. A push writes the size into the current free entry and derives
 * the next free position from it, so an arena works only after init has set entry 0. The block and
 * string types reach the arenas through g_app, whose arena pointers must be set before the first
 * take. Running out of bytes ends in a message box and exit; running out of entries or popping out
 * of order traps.
 */
#include "core/memory.h"

#include "core/fatal_error.h"
#include "platform/platform.h"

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
    // Compared as integers so that a huge size which wraps round shows up as next below start. A
    // block ending exactly at end still fits.
    const uintptr_t next = reinterpret_cast<uintptr_t>(start) + size;
    if (next < reinterpret_cast<uintptr_t>(start) || next > reinterpret_cast<uintptr_t>(end)) {
        memoryExhausted(exhausted);
    }
    return start + size;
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
    // The free position needs an entry too, so a table of 128 entries holds at most 127 blocks.
    if (top >= capacity) platformTrap();
    ArenaEntry& free = entries[top];
    free.size = 0;
    free.start = freePositionAfter(block.start, size, end, kShortMemoryExhausted);
    return block.start;
}

void ShortArena::pop(void* blockStart) {
    if (top == 0 || entries[top - 1].start != blockStart) platformTrap();
    // The entry keeps its start and so becomes the free position again. The bytes stay as they
    // were, so a later block can begin with old data.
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
    // Makes the text an empty string and puts the closing NUL behind the last character place.
    storage.zero();
    text = reinterpret_cast<char*>(storage.data());
}

void ScratchString::release() { storage.giveBack(); }
