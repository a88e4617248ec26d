// The audio engine: its own thread plays short sounds from the sound bank on
// the default output device. Other threads only post play requests.
#pragma once

#include <cstdint>

#include "audio/sound_bank.h"
#include "audio/sound_requests.h"
#include "core/memory.h"
#include "platform/audio_device.h"

struct ActiveSound {
    uint64_t position;  // samples of the slot already played (two per frame)
    uint64_t length;    // the slot's sample count when the sound started
    uint64_t slot;
};

constexpr uint16_t kActiveSoundCapacity = 32;

// The sounds being played. The compaction copies the unfinished ones into
// `spare`, and the two arrays swap roles.
struct ActiveSoundList {
    uint16_t capacity;
    uint32_t count;
    ActiveSound* entries;
    ActiveSound* spare;
};

constexpr uint32_t kAudioArenaBytes = 10u * 1024u * 1024u;
constexpr uint32_t kAudioArenaEntries = 64;
constexpr uint32_t kBankInputRate = 44100;
constexpr int kResamplerQuality = 6;
// Frames mixed in one pass at most, whatever the device offers: keeps the
// mix buffer's byte count far inside 32 bits and the scratch arena.
constexpr uint32_t kMaxPassFrames = 65536;

// Carved zero-filled from the global block and owned by the audio thread,
// except for the request ring it shares with the main thread.
struct AudioEngine {
    PlatformAudioDevice* device;  // null until the device is open
    uint32_t bufferFrames;
    uint32_t periodFrames;  // frames played between two wake-ups of the thread
    PlatformAudioFormat mixFormat;
    SpeexResamplerState* resampler;  // from set-up until the bank is loaded
    uint32_t bytesPerFrame;
    ShortArena scratchArena;  // the per-pass mix buffer; load-time temporaries
    ShortArena sampleArena;   // the bank's samples and the active list
    SoundBank bank;
    SoundRequestRing requests;
    ActiveSoundList active;
    bool streamStarted;
};

// Asks the audio thread to start the sound in this bank slot. Never blocks.
void playSound(int32_t slot);

// The thread body: set-up, then passes for ever. Returns only when a set-up
// step failed (after its message); the engine then stays silent.
void audioThreadMain(AudioEngine* engine);

// The start routine for platformStartThread: the body on the global engine.
uint32_t audioThreadStart(void* parameter);

// The pieces of audioThreadMain, in their order.

// Private arenas, the device and the resampler. False when audio must stop.
bool setUpAudioEngine(AudioEngine* engine);
// Loads the bank, frees the resampler and creates the active list.
void prepareAudioLoop(AudioEngine* engine);
// One pass: wait for room (once started), drain the requests, mix the free
// frames, hand them to the device, start it after the first pass, compact.
void runAudioPass(AudioEngine* engine);

// The steps of a pass, for the pass and its tests.
void drainSoundRequests(AudioEngine* engine);
void mixActiveSounds(AudioEngine* engine, float* mix, uint32_t frames);
void compactActiveSounds(ActiveSoundList* list);
// Writes stereo float frames in the device's layout: the first two channels
// carry left and right, further ones silence, a mono device the average.
void writeDeviceFrames(const PlatformAudioFormat& format, const float* mix, uint32_t frames, uint8_t* out);
// Whether writeDeviceFrames can produce this format.
bool isUsableMixFormat(const PlatformAudioFormat& format);
