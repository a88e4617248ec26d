// The default audio output device, as the audio engine sees it: opened once
// in the device's own shared mix format, then fed frame blocks as space frees
// up. WASAPI shared mode on Windows, ALSA's `default` PCM elsewhere.
#pragma once

#include <cstdint>

enum PlatformSampleType : uint32_t {
    kPlatformSampleUnknown = 0,
    kPlatformSampleFloat = 1,    // IEEE float
    kPlatformSampleInteger = 2,  // signed integer PCM
};

// Frames are interleaved; a sample takes bitsPerSample / 8 bytes.
struct PlatformAudioFormat {
    uint32_t channels;
    uint32_t bitsPerSample;
    uint32_t sampleRate;
    PlatformSampleType sampleType;
};

// Which part of opening the device went wrong.
enum PlatformAudioFailure : uint32_t {
    kPlatformAudioOpened = 0,
    kPlatformAudioNoEndpoint = 1,  // no default output device
    kPlatformAudioNoClient = 2,    // the device refused a client, its format or its render service
};

constexpr uint32_t kPlatformAudioNameChars = 128;
// How many opens can succeed in one process: an opened device is never
// closed.
constexpr uint32_t kPlatformAudioDevices = 4;
constexpr uint32_t kPlatformAudioFailureChars = 160;

struct PlatformAudioDevice;

struct PlatformAudioOpen {
    PlatformAudioDevice* device;  // null unless opened
    PlatformAudioFailure failure;
    // What failed, in the system's own terms: one line, NUL-terminated,
    // empty when the device opened.
    char failureText[kPlatformAudioFailureChars];
    bool named;                              // name holds the device's name
    char16_t name[kPlatformAudioNameChars];  // NUL-terminated
    PlatformAudioFormat format;              // the mix format the device takes
    uint32_t bufferFrames;                   // size of the device buffer
    uint32_t periodFrames;                   // frames played between two wake-ups
};

// Prepares the calling thread for audio calls (COM on Windows). False when
// that failed; opening may still work.
bool platformAudioThreadInit();

// Opens the default output device for a shared stream of about 10 ms of
// buffer, in the device's mix format (asked for as 32-bit float stereo at
// 48000 Hz where the device lets the program choose). The stream is not
// started. Only the thread that opened a device uses it; an opened device is
// never closed. A failed open keeps nothing: it may be tried again.
void platformAudioOpenDefault(PlatformAudioOpen* result);

// Frames the device buffer can take now; 0 when it is full or the device failed.
uint32_t platformAudioFreeFrames(PlatformAudioDevice* device);

// The place to write `frames` frames in the device's format; null on failure.
uint8_t* platformAudioGetBuffer(PlatformAudioDevice* device, uint32_t frames);

// Hands the frames written since platformAudioGetBuffer to the device.
bool platformAudioReleaseBuffer(PlatformAudioDevice* device, uint32_t frames);

// Starts the stream; it stays started.
bool platformAudioStart(PlatformAudioDevice* device);

// Sleeps until the started device has freed space in its buffer, or a
// device period or two have passed without it.
void platformAudioWaitForSpace(PlatformAudioDevice* device);
