#include "audio/audio_engine.h"

#include <speex/speex_resampler.h>

#include <cmath>
#include <cstring>

#include "core/console.h"
#include "platform/platform.h"

void playSound(int32_t slot) {
    // Checked before the ring's 16 bits could turn it into another slot.
    if (slot < 0 || static_cast<uint32_t>(slot) >= kSoundBankSlots) return;
    postSoundRequest(&g_app.audioEngine->requests, static_cast<int16_t>(slot));
}

namespace {

// A private arena with its entry table at the start of its own block.
bool createPrivateArena(ShortArena* arena) {
    uint32_t error = 0;
    uint8_t* block = static_cast<uint8_t*>(platformAllocate(kAudioArenaBytes, false, &error));
    if (block == nullptr) {
        openConsole()
            .write("\nVirtualAlloc error: ")
            .writeNumber(error)
            .write(" ")
            .write(error == 1450 ? "ERROR_NO_SYSTEM_RESOURCES" : "Unknown Error.");
        return false;
    }
    ArenaEntry* table = reinterpret_cast<ArenaEntry*>(block);
    arena->init(table, kAudioArenaEntries, block + kAudioArenaEntries * sizeof(ArenaEntry), block + kAudioArenaBytes);
    return true;
}

void startSound(AudioEngine* engine, int16_t slot) {
    // An index from outside the bank never reaches it.
    if (slot < 0 || static_cast<uint32_t>(slot) >= kSoundBankSlots) return;
    ActiveSoundList& list = engine->active;
    if (list.count >= list.capacity) return;
    list.entries[list.count] = ActiveSound{0, engine->bank.slots[slot].sampleCount, static_cast<uint64_t>(slot)};
    ++list.count;
}

float clampUnit(float value) { return value > 1.0f ? 1.0f : (value < -1.0f ? -1.0f : value); }

}  // namespace

bool isUsableMixFormat(const PlatformAudioFormat& format) {
    if (format.channels == 0 || format.sampleRate == 0) return false;
    if (format.sampleType == kPlatformSampleFloat) return format.bitsPerSample == 32;
    if (format.sampleType == kPlatformSampleInteger) return format.bitsPerSample == 16 || format.bitsPerSample == 32;
    return false;
}

void writeDeviceFrames(const PlatformAudioFormat& format, const float* mix, uint32_t frames, uint8_t* out) {
    const uint32_t channels = format.channels;
    if (format.sampleType == kPlatformSampleFloat && channels == 2) {
        memcpy(out, mix, uint64_t{frames} * 2 * sizeof(float));
        return;
    }
    for (uint32_t f = 0; f < frames; ++f) {
        const float left = mix[2 * f];
        const float right = mix[2 * f + 1];
        for (uint32_t c = 0; c < channels; ++c) {
            float value = 0.0f;
            if (channels == 1) {
                value = (left + right) * 0.5f;
            } else if (c < 2) {
                value = c == 0 ? left : right;
            }
            const uint64_t index = uint64_t{f} * channels + c;
            if (format.sampleType == kPlatformSampleFloat) {
                reinterpret_cast<float*>(out)[index] = value;
            } else if (format.bitsPerSample == 16) {
                reinterpret_cast<int16_t*>(out)[index] = static_cast<int16_t>(lrintf(clampUnit(value) * 32767.0f));
            } else {
                reinterpret_cast<int32_t*>(out)[index] =
                    static_cast<int32_t>(llrint(double{clampUnit(value)} * 2147483647.0));
            }
        }
    }
}

namespace {

// After a device failure's own line: the failure alone does not tell what it
// means for the test.
constexpr char kWithoutSoundLine[] = "\nThe test runs without its sound cue.";

}  // namespace

bool setUpAudioEngine(AudioEngine* engine) {
    if (!platformAudioThreadInit()) openConsole().write("\ncoInitialize");
    // A busy machine must not starve the device between two passes. Refused
    // or not, the engine works the same: nothing to say.
    platformRequestAudioScheduling();
    if (!createPrivateArena(&engine->scratchArena) || !createPrivateArena(&engine->sampleArena)) return false;

    PlatformAudioOpen open;
    platformAudioOpenDefault(&open);
    // The device says what failed in its own system's terms (on Windows the
    // name of the COM call).
    if (open.failure == kPlatformAudioNoEndpoint) {
        openConsole().write("\n").write(open.failureText);
        openConsole().write(kWithoutSoundLine);
        return false;
    }
    openConsole().write("\nDefault Audio Output Device: ").writeWide(open.named ? open.name : u"");
    if (open.failure != kPlatformAudioOpened || open.device == nullptr) {
        openConsole().write("\n").write(open.failureText);
        openConsole().write(kWithoutSoundLine);
        return false;
    }
    engine->device = open.device;
    engine->bufferFrames = open.bufferFrames;
    engine->periodFrames = open.periodFrames;
    engine->mixFormat = open.format;
    engine->bytesPerFrame = open.format.channels * (open.format.bitsPerSample / 8);

    const PlatformAudioFormat& format = engine->mixFormat;
    openConsole()
        .write("\nCurrent Audio Format: ")
        .writeNumber(format.channels)
        .write(" ch, ")
        .writeNumber(format.bitsPerSample)
        .write(" bit, ")
        .writeNumber(format.sampleRate)
        .write(" Hz");
    if (!isUsableMixFormat(format)) {
        openConsole().write("\ninitClientShared");
        return false;
    }

    // The bank is converted once, straight to the device's own rate. Without
    // a resampler the bank stays empty and the engine plays silence.
    int error = 0;
    engine->resampler = speex_resampler_init(2, kBankInputRate, format.sampleRate, kResamplerQuality, &error);
    return true;
}

void prepareAudioLoop(AudioEngine* engine) {
    loadWaveSound(&engine->bank.slots[kStartCueSlot], kStartCueResource, &engine->scratchArena, &engine->sampleArena,
                  engine->resampler);
    // Nothing is converted after the load. speexdsp took the state from the
    // C heap, which nothing else of the program sees; give it back there.
    if (engine->resampler != nullptr) speex_resampler_destroy(engine->resampler);
    engine->resampler = nullptr;
    ActiveSoundList& list = engine->active;
    list.capacity = kActiveSoundCapacity;
    list.count = 0;
    list.entries = reinterpret_cast<ActiveSound*>(engine->sampleArena.push(sizeof(ActiveSound) * kActiveSoundCapacity));
    list.spare = reinterpret_cast<ActiveSound*>(engine->sampleArena.push(sizeof(ActiveSound) * kActiveSoundCapacity));
}

void drainSoundRequests(AudioEngine* engine) {
    int16_t slot = 0;
    while (takeSoundRequest(&engine->requests, &slot)) startSound(engine, slot);
}

void mixActiveSounds(AudioEngine* engine, float* mix, uint32_t frames) {
    ActiveSoundList& list = engine->active;
    for (uint32_t i = 0; i < list.count; ++i) {
        ActiveSound& sound = list.entries[i];
        const uint64_t framesLeft = (sound.length - sound.position) / 2;
        const uint32_t n = framesLeft < frames ? static_cast<uint32_t>(framesLeft) : frames;
        const SoundSlot& slot = engine->bank.slots[sound.slot];
        if (slot.samples == nullptr) {
            openConsole().write("\nAudio Bank returned nullptr. Ind: ").writeNumber(i);
            continue;
        }
        const float* source = slot.sampleAt(sound.position);
        for (uint32_t f = 0; f < n; ++f) {
            mix[2 * f] += source[2 * f];
            mix[2 * f + 1] += source[2 * f + 1];
        }
        sound.position += 2 * uint64_t{n};
    }
}

void compactActiveSounds(ActiveSoundList* list) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->entries[i].position < list->entries[i].length) list->spare[kept++] = list->entries[i];
    }
    ActiveSound* swapped = list->entries;
    list->entries = list->spare;
    list->spare = swapped;
    list->count = kept;
}

void runAudioPass(AudioEngine* engine) {
    // The device wakes the thread once a period has played, so a pass never
    // spins on a full buffer; a request waits at most one period.
    if (engine->streamStarted) platformAudioWaitForSpace(engine->device);
    drainSoundRequests(engine);

    uint32_t frames = platformAudioFreeFrames(engine->device);
    if (frames > kMaxPassFrames) frames = kMaxPassFrames;
    const uint32_t mixBytes = frames * 2 * static_cast<uint32_t>(sizeof(float));
    float* mix = reinterpret_cast<float*>(engine->scratchArena.push(mixBytes));
    memset(mix, 0, mixBytes);

    mixActiveSounds(engine, mix, frames);

    if (frames > 0) {
        uint8_t* out = platformAudioGetBuffer(engine->device, frames);
        if (out != nullptr) {
            writeDeviceFrames(engine->mixFormat, mix, frames, out);
            if (!platformAudioReleaseBuffer(engine->device, frames)) openConsole().write("\nCan't release buffer");
        }
    }
    if (!engine->streamStarted) {
        platformAudioStart(engine->device);
        engine->streamStarted = true;
    }
    compactActiveSounds(&engine->active);
    engine->scratchArena.pop(mix);
}

void audioThreadMain(AudioEngine* engine) {
    if (!setUpAudioEngine(engine)) return;
    prepareAudioLoop(engine);
    for (;;) runAudioPass(engine);
}

uint32_t audioThreadStart(void*) {
    audioThreadMain(g_app.audioEngine);
    return 0;
}
