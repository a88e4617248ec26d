// Helpers of the audio tests: WAVE files built in memory, arenas of the
// test's own and a reference run of the resampler.
#pragma once

#include <speex/speex_resampler.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio/sound_bank.h"
#include "core/memory.h"
#include "platform/platform.h"

namespace audiotest {

struct Chunk {
    std::string id;
    std::vector<uint8_t> body;
    // The size written in the header; the body's own when negative.
    int64_t declaredSize = -1;
};

inline void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline std::vector<uint8_t> makeWave(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> body;
    for (const Chunk& c : chunks) {
        body.insert(body.end(), c.id.begin(), c.id.end());
        put32(body, c.declaredSize < 0 ? uint32_t(c.body.size()) : uint32_t(c.declaredSize));
        body.insert(body.end(), c.body.begin(), c.body.end());
    }
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    put32(file, uint32_t(body.size() + 4));
    file.insert(file.end(), {'W', 'A', 'V', 'E'});
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// A "fmt " body: the 16-byte record, then `extra` more bytes (cbSize and beyond).
inline std::vector<uint8_t> fmtBody(uint16_t tag, uint16_t channels, uint16_t bits, uint32_t extra = 0) {
    std::vector<uint8_t> out;
    put16(out, tag);
    put16(out, channels);
    put32(out, 44100);
    put32(out, 44100u * channels * bits / 8u);
    put16(out, uint16_t(channels * bits / 8));
    put16(out, bits);
    // Extra bytes that would read as a chunk header if the walk slipped.
    const char trap[] = "data\xff\xff\xff\x7f";
    for (uint32_t i = 0; i < extra; ++i) out.push_back(uint8_t(trap[i % 8]));
    return out;
}

inline std::vector<uint8_t> pcm16(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> out;
    for (int16_t s : samples) put16(out, uint16_t(s));
    return out;
}

// A quiet, non-trivial stereo signal: distinct channels, no two frames alike.
inline std::vector<int16_t> testSignal(uint32_t frames) {
    std::vector<int16_t> out;
    for (uint32_t i = 0; i < frames; ++i) {
        out.push_back(int16_t((i * 37) % 2000 - 1000));
        out.push_back(int16_t(500 - int(i * 11) % 1000));
    }
    return out;
}

// What the loader must produce: the same resampler run on the same stereo
// frames, with the values converted on their own.
inline std::vector<float> referenceLoad(const std::vector<int16_t>& stereo, uint32_t outRate) {
    int error = 0;
    SpeexResamplerState* r = speex_resampler_init(2, 44100, outRate, 6, &error);
    spx_uint32_t num = 0, den = 0;
    speex_resampler_get_ratio(r, &num, &den);
    spx_uint32_t in = spx_uint32_t(stereo.size() / 2);
    spx_uint32_t out = spx_uint32_t(uint64_t(den) * in / num);
    std::vector<int16_t> converted(size_t(out) * 2 + 2);
    speex_resampler_process_interleaved_int(r, stereo.data(), &in, converted.data(), &out);
    speex_resampler_destroy(r);
    std::vector<float> result;
    for (uint32_t i = 0; i < out * 2; ++i) result.push_back(float(converted[i]) / 32768.0f);
    return result;
}

// A private-sized arena over memory that lives until the process ends.
inline void initArena(ShortArena* arena, uint64_t bytes) {
    uint32_t error = 0;
    uint8_t* block = static_cast<uint8_t*>(platformAllocate(bytes, false, &error));
    if (block == nullptr) std::abort();
    arena->init(reinterpret_cast<ArenaEntry*>(block), 64, block + 64 * sizeof(ArenaEntry), block + bytes);
}

}  // namespace audiotest
