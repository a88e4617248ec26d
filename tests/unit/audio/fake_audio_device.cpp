/*
 * Answers the engine's device calls from the settings in g_fakeAudio and records there what the
 * caller does. A pass asks for free frames, gets a buffer, fills it and releases it, and the
 * release appends the bytes to the record. All state sits in that one global, without locking.
 */
#include "fake_audio_device.h"

#include <cstring>

struct PlatformAudioDevice {
    int unused;
};

FakeAudioDevice g_fakeAudio;

namespace {
PlatformAudioDevice g_device;
}

bool platformAudioThreadInit() { return g_fakeAudio.threadInitSucceeds; }

void platformAudioOpenDefault(PlatformAudioOpen* result) {
    *result = PlatformAudioOpen{};
    result->failure = g_fakeAudio.failure;
    if (g_fakeAudio.failure != kPlatformAudioOpened) {
        std::memcpy(result->failureText, g_fakeAudio.failureText.c_str(), g_fakeAudio.failureText.size() + 1);
    }
    // With no endpoint there is nothing to name, so this is false then even if the test left
    // `named` set. The name text is copied all the same.
    result->named = g_fakeAudio.named && g_fakeAudio.failure != kPlatformAudioNoEndpoint;
    std::memcpy(result->name, g_fakeAudio.name.c_str(), (g_fakeAudio.name.size() + 1) * sizeof(char16_t));
    if (g_fakeAudio.failure != kPlatformAudioOpened) return;
    result->device = &g_device;
    result->format = g_fakeAudio.format;
    result->bufferFrames = g_fakeAudio.bufferFrames;
}

uint32_t platformAudioFreeFrames(PlatformAudioDevice*) {
    ++g_fakeAudio.freeCalls;
    if (g_fakeAudio.freeScript.empty()) return g_fakeAudio.freeDefault;
    const uint32_t frames = g_fakeAudio.freeScript.front();
    g_fakeAudio.freeScript.pop_front();
    return frames;
}

uint8_t* platformAudioGetBuffer(PlatformAudioDevice*, uint32_t frames) {
    ++g_fakeAudio.getBufferCalls;
    if (g_fakeAudio.failGetBuffer) return nullptr;
    // Stereo 32-bit float gives 2 * 32 / 8 = 8 bytes a frame, so 480 frames take 3840 bytes plus
    // the 64 of the guard.
    const uint32_t bytesPerFrame = g_fakeAudio.format.channels * g_fakeAudio.format.bitsPerSample / 8;
    // Poisoned, with a guard zone behind it that must stay untouched.
    g_fakeAudio.buffer.assign(size_t(frames) * bytesPerFrame + 64, 0xA5);
    return g_fakeAudio.buffer.data();
}

bool platformAudioReleaseBuffer(PlatformAudioDevice*, uint32_t frames) {
    const uint32_t bytesPerFrame = g_fakeAudio.format.channels * g_fakeAudio.format.bitsPerSample / 8;
    const size_t bytes = size_t(frames) * bytesPerFrame;
    // Releasing fewer frames than were obtained starts this check earlier: the bytes in between
    // must still be poison too.
    for (size_t i = bytes; i < g_fakeAudio.buffer.size(); ++i) {
        if (g_fakeAudio.buffer[i] != 0xA5) std::abort();  // written past the frames asked for
    }
    g_fakeAudio.written.insert(g_fakeAudio.written.end(), g_fakeAudio.buffer.begin(),
                               g_fakeAudio.buffer.begin() + long(bytes));
    g_fakeAudio.releasedFrames.push_back(frames);
    // The bytes are on record even when the release reports failure.
    return !g_fakeAudio.failRelease;
}

bool platformAudioStart(PlatformAudioDevice*) {
    ++g_fakeAudio.startCalls;
    g_fakeAudio.started = true;
    return true;
}

void platformAudioWaitForSpace(PlatformAudioDevice*) {
    ++g_fakeAudio.waitCalls;
    if (!g_fakeAudio.started) ++g_fakeAudio.waitsBeforeStart;
}
