// The audio output device on ALSA's `default` PCM, through which desktops
// reach PipeWire or PulseAudio. Interleaved read-write access: the engine
// writes into a staging block that snd_pcm_writei hands on.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/audio_device.h"
#include "platform/platform.h"

// All that writing to an open stream needs. platformAudioOpenDefault fills it only after the last
// step that can fail.
struct PlatformAudioDevice {
    snd_pcm_t* pcm;
    // Room for bufferFrames * bytesPerFrame bytes, the largest block platformAudioGetBuffer
    // grants.
    uint8_t* staging;
    uint32_t bufferFrames;
    uint32_t bytesPerFrame;
};

namespace {

// A record is taken by an open that succeeded and kept: an opened device is
// never closed.
PlatformAudioDevice g_devices[kPlatformAudioDevices];
// Atomic so that opens on two threads cannot get the same record; static storage starts them all
// as false.
std::atomic<bool> g_deviceTaken[kPlatformAudioDevices];

PlatformAudioDevice* takeDeviceRecord() {
    for (uint32_t i = 0; i < kPlatformAudioDevices; ++i) {
        // exchange sets the flag and returns its former value in one step, so false means this
        // call has claimed the record.
        if (!g_deviceTaken[i].exchange(true)) return &g_devices[i];
    }
    return nullptr;
}

// The distance from the start of the array is the record's index, so the pointer must come from
// takeDeviceRecord.
void giveBackDeviceRecord(PlatformAudioDevice* device) { g_deviceTaken[device - g_devices].store(false); }

constexpr char kDeviceName[] = "default";
constexpr unsigned kWantedRate = 48000;
constexpr unsigned kWantedChannels = 2;
constexpr unsigned kWantedBufferMicroseconds = 10000;
constexpr int kWaitMilliseconds = 100;
constexpr uint32_t kLostDeviceRestMilliseconds = 10;

// alsa-lib reports every failed configuration probe on standard error; the
// engine prints its own short line instead.
void silentAlsaError(const char*, int, const char*, int, const char*, ...) {}

struct FormatChoice {
    snd_pcm_format_t format;
    uint32_t bits;
    PlatformSampleType type;
};

// 32-bit float first: it is the engine's own mix format.
constexpr FormatChoice kFormats[] = {
    {SND_PCM_FORMAT_FLOAT_LE, 32, kPlatformSampleFloat},
    {SND_PCM_FORMAT_S32_LE, 32, kPlatformSampleInteger},
    {SND_PCM_FORMAT_S16_LE, 16, kPlatformSampleInteger},
};

// Writes the name as UTF-16 with a closing NUL. A name that is too long is cut between code
// points, and a stray continuation byte or a broken sequence becomes U+FFFD.
void copyName(const char* utf8, PlatformAudioOpen* result) {
    uint32_t n = 0;
    // Names of ALSA devices are UTF-8; widen them code point by code point.
    const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8);
    // Each round may write two units and the NUL needs one more. With 128 places the last round
    // starts at n = 125, fills 125 and 126 at most, and leaves 127 for the NUL.
    while (*s != 0 && n + 2 < kPlatformAudioNameChars) {
        uint32_t cp = *s++;
        int more = 0;
        if (cp >= 0xF0) {
            cp &= 0x07;
            more = 3;
        } else if (cp >= 0xE0) {
            cp &= 0x0F;
            more = 2;
        } else if (cp >= 0xC0) {
            cp &= 0x1F;
            more = 1;
        } else if (cp >= 0x80) {
            cp = 0xFFFD;
        }
        for (; more > 0; --more) {
            // The offending byte is not consumed, so the next round reads it as a new start. The
            // NUL fails this test as well, which keeps a cut-off sequence from running past the
            // end.
            if ((*s & 0xC0) != 0x80) {
                cp = 0xFFFD;
                break;
            }
            // Each continuation byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
            cp = (cp << 6) | (*s++ & 0x3F);
        }
        if (cp >= 0x10000) {
            // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into
            // D83D and DE00.
            cp -= 0x10000;
            result->name[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            result->name[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            result->name[n++] = static_cast<char16_t>(cp);
        }
    }
    result->name[n] = u'\0';
    result->named = true;
}

// The card's name where the PCM sits on a card, else the PCM's own.
void nameDevice(snd_pcm_t* pcm, PlatformAudioOpen* result) {
    snd_pcm_info_t* info;
    snd_pcm_info_alloca(&info);
    if (snd_pcm_info(pcm, info) == 0) {
        // Negative when the PCM belongs to no card, as with one that leads to a sound server.
        const int card = snd_pcm_info_get_card(info);
        char* cardName = nullptr;
        if (card >= 0 && snd_card_get_name(card, &cardName) == 0 && cardName != nullptr) {
            copyName(cardName, result);
            // snd_card_get_name allocates the string and leaves freeing it to the caller.
            free(cardName);
            return;
        }
        const char* pcmName = snd_pcm_info_get_name(info);
        if (pcmName != nullptr && pcmName[0] != '\0') {
            copyName(pcmName, result);
            return;
        }
    }
    copyName(snd_pcm_name(pcm), result);
}

// The failure line: the ALSA call and alsa-lib's text for its error.
void describeFailure(PlatformAudioOpen* result, const char* call, int error) {
    std::snprintf(result->failureText, sizeof(result->failureText), "ALSA %s failed: %s", call, snd_strerror(error));
}

// True (after describing it) when an ALSA call returned an error.
bool failed(int returned, const char* call, PlatformAudioOpen* result) {
    // Some ALSA calls return positive values on success, so only negative ones count as errors.
    if (returned >= 0) return false;
    describeFailure(result, call, returned);
    return true;
}

// Settles the hardware parameters, then the software ones. Each hardware setting narrows what the
// later ones can still choose, so the order is also a ranking: sample format first, period last.
// The format and sizes in result are written only when everything succeeded; on false the caller
// still has to close pcm.
bool configure(snd_pcm_t* pcm, PlatformAudioOpen* result) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (failed(snd_pcm_hw_params_any(pcm, hw), "snd_pcm_hw_params_any", result)) return false;
    if (failed(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), "snd_pcm_hw_params_set_access",
               result)) {
        return false;
    }
    const FormatChoice* chosen = nullptr;
    // Keeps the error of the last format tried, which then stands for the whole list in the
    // failure line.
    int formatError = 0;
    for (const FormatChoice& choice : kFormats) {
        formatError = snd_pcm_hw_params_set_format(pcm, hw, choice.format);
        if (formatError == 0) {
            chosen = &choice;
            break;
        }
    }
    if (chosen == nullptr) {
        describeFailure(result, "snd_pcm_hw_params_set_format (FLOAT_LE, S32_LE, S16_LE)", formatError);
        return false;
    }
    // The near calls overwrite their argument with the value the device settled on, which may
    // differ from the wanted one.
    unsigned channels = kWantedChannels;
    if (failed(snd_pcm_hw_params_set_channels_near(pcm, hw, &channels), "snd_pcm_hw_params_set_channels_near",
               result)) {
        return false;
    }
    unsigned rate = kWantedRate;
    if (failed(snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr), "snd_pcm_hw_params_set_rate_near", result)) {
        return false;
    }
    unsigned bufferTime = kWantedBufferMicroseconds;
    if (failed(snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferTime, nullptr),
               "snd_pcm_hw_params_set_buffer_time_near", result)) {
        return false;
    }
    // Half the buffer, so that space frees up twice per buffer: 5000 microseconds, or 240 of 480
    // frames at 48000 Hz. The result is ignored because the period is only a wish; the real one is
    // read back below.
    unsigned periodTime = kWantedBufferMicroseconds / 2;
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodTime, nullptr);
    if (failed(snd_pcm_hw_params(pcm, hw), "snd_pcm_hw_params", result)) return false;

    // Read back after the parameters are installed, since the device and not the request decides
    // the final sizes.
    snd_pcm_uframes_t bufferFrames = 0;
    snd_pcm_uframes_t periodFrames = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames);
    snd_pcm_hw_params_get_period_size(hw, &periodFrames, nullptr);
    snd_pcm_hw_params_get_channels(hw, &channels);
    snd_pcm_hw_params_get_rate(hw, &rate, nullptr);
    if (bufferFrames == 0 || channels == 0 || rate == 0) {
        describeFailure(result, "snd_pcm_hw_params (an empty buffer, no channels or no rate)", -EINVAL);
        return false;
    }

    // The engine starts the stream itself once the first block is written;
    // after an underrun a full buffer restarts it.
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if (failed(snd_pcm_sw_params_current(pcm, sw), "snd_pcm_sw_params_current", result)) return false;
    // Lets snd_pcm_wait wake once a whole period is free; an unknown period falls back to one
    // frame.
    snd_pcm_sw_params_set_avail_min(pcm, sw, periodFrames == 0 ? 1 : periodFrames);
    snd_pcm_sw_params_set_start_threshold(pcm, sw, bufferFrames);
    if (failed(snd_pcm_sw_params(pcm, sw), "snd_pcm_sw_params", result)) return false;

    result->format = PlatformAudioFormat{channels, chosen->bits, rate, chosen->type};
    result->bufferFrames = static_cast<uint32_t>(bufferFrames);
    // Without a period size the whole buffer counts as one period, so periodFrames is never 0 for
    // the engine.
    result->periodFrames = static_cast<uint32_t>(periodFrames == 0 ? bufferFrames : periodFrames);
    return true;
}

}  // namespace

bool platformAudioThreadInit() {
    // The handler is set for alsa-lib as a whole, so call this before opening to keep the probes
    // quiet. Nothing here can fail.
    snd_lib_error_set_handler(silentAlsaError);
    return true;
}

void platformAudioOpenDefault(PlatformAudioOpen* result) {
    // Nothing opened until the device is really there.
    *result = PlatformAudioOpen{};
    // The failure is set ahead of each stage, so every early return already carries the right one.
    // Only the end of the function changes it to kPlatformAudioOpened.
    result->failure = kPlatformAudioNoEndpoint;

    snd_pcm_t* pcm = nullptr;
    const int opened = snd_pcm_open(&pcm, kDeviceName, SND_PCM_STREAM_PLAYBACK, 0);
    if (opened < 0) {
        char call[64];
        std::snprintf(call, sizeof(call), "snd_pcm_open \"%s\"", kDeviceName);
        describeFailure(result, call, opened);
        return;
    }
    nameDevice(pcm, result);

    result->failure = kPlatformAudioNoClient;
    if (!configure(pcm, result)) {
        snd_pcm_close(pcm);
        return;
    }
    // Taken only after the configuration has succeeded, so a device that refuses its format uses
    // up no record.
    PlatformAudioDevice* device = takeDeviceRecord();
    if (device == nullptr) {
        std::snprintf(result->failureText, sizeof(result->failureText), "no device record left: %u devices are open",
                      kPlatformAudioDevices);
        snd_pcm_close(pcm);
        return;
    }
    // Stereo 32-bit float gives 2 * (32 / 8) = 8 bytes, so a buffer of 480 frames needs 3840 bytes
    // of staging.
    const uint32_t bytesPerFrame = result->format.channels * (result->format.bitsPerSample / 8);
    uint32_t error = 0;
    // Last of the steps that can fail, because memory from platformAllocate is never freed and a
    // later failure would strand it.
    uint8_t* staging =
        static_cast<uint8_t*>(platformAllocate(uint64_t{result->bufferFrames} * bytesPerFrame, false, &error));
    if (staging == nullptr) {
        std::snprintf(result->failureText, sizeof(result->failureText), "mmap of the staging buffer failed: %s",
                      std::strerror(static_cast<int>(error)));
        giveBackDeviceRecord(device);
        snd_pcm_close(pcm);
        return;
    }
    device->pcm = pcm;
    device->staging = staging;
    device->bufferFrames = result->bufferFrames;
    device->bytesPerFrame = bytesPerFrame;
    result->device = device;
    result->failure = kPlatformAudioOpened;
}

uint32_t platformAudioFreeFrames(PlatformAudioDevice* device) {
    snd_pcm_sframes_t avail = snd_pcm_avail_update(device->pcm);
    if (avail < 0) {
        // An underrun: prepare again; the next full buffer restarts the stream.
        if (snd_pcm_recover(device->pcm, static_cast<int>(avail), 1) < 0) return 0;
        avail = snd_pcm_avail_update(device->pcm);
        if (avail < 0) return 0;
    }
    const snd_pcm_uframes_t frames = static_cast<snd_pcm_uframes_t>(avail);
    // Capped so that the answer can go straight to platformAudioGetBuffer, which refuses anything
    // above bufferFrames.
    return frames > device->bufferFrames ? device->bufferFrames : static_cast<uint32_t>(frames);
}

uint8_t* platformAudioGetBuffer(PlatformAudioDevice* device, uint32_t frames) {
    // It is the same block on each call, so frames not yet released are overwritten by the next
    // ones.
    return frames <= device->bufferFrames ? device->staging : nullptr;
}

bool platformAudioReleaseBuffer(PlatformAudioDevice* device, uint32_t frames) {
    uint32_t written = 0;
    // Shared by the whole call: two errors may be recovered from, the third returns false.
    int retries = 2;
    while (written < frames) {
        const snd_pcm_sframes_t n =
            snd_pcm_writei(device->pcm, device->staging + uint64_t{written} * device->bytesPerFrame, frames - written);
        if (n == -EAGAIN) continue;
        if (n < 0) {
            if (retries-- == 0 || snd_pcm_recover(device->pcm, static_cast<int>(n), 1) < 0) return false;
            continue;
        }
        written += static_cast<uint32_t>(n);
    }
    return true;
}

bool platformAudioStart(PlatformAudioDevice* device) {
    // A full buffer reaches the start threshold and sets the stream running by itself; starting it
    // again would be an error, so that case counts as success.
    if (snd_pcm_state(device->pcm) != SND_PCM_STATE_PREPARED) return true;
    return snd_pcm_start(device->pcm) == 0;
}

void platformAudioWaitForSpace(PlatformAudioDevice* device) {
    // Returns 0 on a timeout and a negative error after an underrun. Neither is passed on, so the
    // caller has to ask platformAudioFreeFrames how much space there really is.
    const int r = snd_pcm_wait(device->pcm, kWaitMilliseconds);
    // A device that is gone answers at once, for ever: rest a period
    // instead of spinning on it.
    if (r < 0 && snd_pcm_recover(device->pcm, r, 1) < 0) platformSleep(kLostDeviceRestMilliseconds);
}
