// A deterministic output device for the engine's tests, linked in place of
// the platform's: it offers scripted free frames and keeps what is written.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/audio_device.h"

struct FakeAudioDevice {
    bool threadInitSucceeds = true;
    PlatformAudioFailure failure = kPlatformAudioOpened;
    std::string failureText = "FakeOpen: the device refused";  // what a failed open reports
    bool named = true;
    std::u16string name = u"Fake Speakers";
    PlatformAudioFormat format{2, 32, 48000, kPlatformSampleFloat};
    uint32_t bufferFrames = 480;

    std::deque<uint32_t> freeScript;  // one entry per pass, then freeDefault
    uint32_t freeDefault = 480;
    bool failGetBuffer = false;
    bool failRelease = false;

    std::vector<uint8_t> written;  // every released byte, in order
    std::vector<uint32_t> releasedFrames;
    std::vector<uint8_t> buffer;
    uint32_t freeCalls = 0;
    uint32_t getBufferCalls = 0;
    uint32_t startCalls = 0;
    uint32_t waitCalls = 0;
    uint32_t waitsBeforeStart = 0;
    bool started = false;
};

// Reset before each test.
extern FakeAudioDevice g_fakeAudio;
