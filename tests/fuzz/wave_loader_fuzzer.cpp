// The WAVE loader on any bytes, as if they were the embedded sound.
//
// The arenas are replaced: this harness defines ShortArena's operations
// itself (core/memory.cpp is not linked) and hands out every block as an
// allocation of exactly the size asked for. A read or write past a block, which
// the real arena's rounding and neighbouring blocks would hide, is then seen by
// AddressSanitizer. The last-taken-first rule and the arena's size are kept.
#include <speex/speex_resampler.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/sound_bank.h"
#include "core/memory.h"

namespace {

struct Block {
    uint8_t* start;
    uint64_t size;
};

struct ExactArena {
    std::vector<Block> blocks;
    uint64_t used = 0;  // as the real arena rounds them
    uint64_t capacity = 0;
};

std::map<const ShortArena*, ExactArena> g_arenas;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "wave loader harness: %s\n", what);
    std::abort();
}

// The loader's private arenas: 10 MiB less their entry tables.
constexpr uint64_t kArenaCapacity = kAudioArenaBytes - kAudioArenaEntries * sizeof(ArenaEntry);
// Inputs that could not fit the arenas end the real program with its
// "short mem" box; they say nothing about the loader.
constexpr size_t kLargestInput = 1u << 20;

}  // namespace

void ShortArena::init(ArenaEntry*, uint32_t, uint8_t*, uint8_t*) {}

uint8_t* ShortArena::push(uint64_t bytes) {
    ExactArena& arena = g_arenas[this];
    arena.used += (bytes / 16 + 1) * 16;
    if (arena.used > arena.capacity) fail("a block beyond the arena's 10 MiB");
    uint8_t* start = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
    if (start == nullptr) fail("out of memory");
    // The real arena hands out whatever the memory held before.
    std::memset(start, 0xA5, bytes);
    arena.blocks.push_back(Block{start, bytes});
    return start;
}

void ShortArena::pop(void* blockStart) {
    ExactArena& arena = g_arenas[this];
    if (arena.blocks.empty() || arena.blocks.back().start != blockStart) fail("a block given back out of order");
    arena.used -= (arena.blocks.back().size / 16 + 1) * 16;
    std::free(arena.blocks.back().start);
    arena.blocks.pop_back();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kLargestInput) return -1;

    // The program converts with a fresh resampler; resetting its memory makes
    // every run start alike without the cost of building the filter again.
    static SpeexResamplerState* resampler = [] {
        int error = 0;
        SpeexResamplerState* r = speex_resampler_init(2, kBankInputRate, 48000, kResamplerQuality, &error);
        if (r == nullptr) fail("no resampler");
        return r;
    }();
    speex_resampler_reset_mem(resampler);

    ShortArena scratch{};
    ShortArena samples{};
    g_arenas[&scratch].capacity = kArenaCapacity;
    g_arenas[&samples].capacity = kArenaCapacity;

    // An exact copy, so that the resource's own end is guarded too.
    uint8_t* file = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (size > 0) std::memcpy(file, data, size);
    ResourceReader reader{size, 0, file};
    SoundSlot slot{};
    loadWaveSound(&slot, &reader, &scratch, &samples, resampler);

    if (!g_arenas[&scratch].blocks.empty()) fail("a scratch block was not given back");
    if (reader.position > reader.size) fail("the reader went past the resource");
    const std::vector<Block>& kept = g_arenas[&samples].blocks;
    if (slot.samples == nullptr) {
        if (slot.sampleCount != 0 || !kept.empty()) fail("an empty slot with samples");
    } else {
        if (kept.size() != 1 || kept[0].start != reinterpret_cast<uint8_t*>(slot.samples)) {
            fail("the slot's samples are not the one block kept");
        }
        if (slot.sampleCount == 0 || slot.sampleCount % 2 != 0) fail("not a whole number of stereo frames");
        if (kept[0].size != uint64_t{slot.sampleCount} * sizeof(float)) fail("the sample count is not the block's");
        for (uint32_t i = 0; i < slot.sampleCount; ++i) {
            if (!(slot.samples[i] >= -1.0f && slot.samples[i] < 1.0f)) fail("a sample outside -1 to 1");
        }
        samples.pop(slot.samples);
    }
    std::free(file);
    g_arenas.erase(&scratch);
    g_arenas.erase(&samples);
    return 0;
}
