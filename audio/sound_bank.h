// The sounds the audio engine can play, as interleaved stereo float samples
// at the device's rate, and the loader that fills them from WAVE resources.
#pragma once

#include <cstdint>

struct ShortArena;
// speexdsp's resampler, declared as its header does; only the .cpp files need it.
struct SpeexResamplerState_;
typedef struct SpeexResamplerState_ SpeexResamplerState;

struct SoundSlot {
    float* samples;        // interleaved left, right; null when empty
    uint32_t sampleCount;  // twice the frames; 0 when empty

    const float* sampleAt(uint64_t position) const { return samples + position; }
};

constexpr uint32_t kSoundBankSlots = 16;
constexpr uint32_t kStartCueSlot = 1;
constexpr uint32_t kStartCueResource = 201;

struct SoundBank {
    SoundSlot slots[kSoundBankSlots];
};

// Reads an embedded resource front to back, never past its end.
struct ResourceReader {
    uint64_t size;  // 0 when opening failed
    uint64_t position;
    const uint8_t* data;

    void openResource(uint32_t id);
    // Copies up to n bytes, fewer at the end; returns how many.
    uint64_t read(void* destination, uint64_t n);
    void skip(uint64_t n);
};

// Fills the slot from a RIFF/WAVE resource of 16-bit PCM, mono or stereo,
// resampled by `resampler` (set up for two channels) to its output rate.
// The samples come from `sampleArena`; the temporaries from `scratchArena`
// are given back before it returns. Anything else leaves the slot empty.
void loadWaveSound(SoundSlot* slot, uint32_t resourceId, ShortArena* scratchArena, ShortArena* sampleArena,
                   SpeexResamplerState* resampler);

// The same from a reader already bound to the file's bytes.
void loadWaveSound(SoundSlot* slot, ResourceReader* reader, ShortArena* scratchArena, ShortArena* sampleArena,
                   SpeexResamplerState* resampler);

// One 16-bit sample as a float in -1 to 1.
inline float sampleToFloat(int16_t value) { return static_cast<float>(value) / 32768.0f; }
