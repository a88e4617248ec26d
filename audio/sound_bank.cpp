#include "audio/sound_bank.h"

#include <speex/speex_resampler.h>

#include "core/console.h"
#include "core/memory.h"
#include "platform/platform.h"

void ResourceReader::openResource(uint32_t id) {
    size = 0;
    position = 0;
    data = nullptr;
    PlatformResource resource;
    if (!platformFindResource(id, &resource)) {
        // The loader once read shader files; the text stayed.
        openConsole().write("\nFailed to open shader file");
        return;
    }
    size = resource.size;
    data = resource.data;
}

uint64_t ResourceReader::read(void* destination, uint64_t n) {
    if (n > size - position) n = size - position;
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint64_t i = 0; i < n; ++i) out[i] = data[position + i];
    position += n;
    return n;
}

void ResourceReader::skip(uint64_t n) { position = n > size - position ? size : position + n; }

namespace {

// The first 16 bytes of a "fmt " body.
struct WaveFormat {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
};
static_assert(sizeof(WaveFormat) == 16);

constexpr uint16_t kWavePcm = 1;
constexpr uint32_t kBankChannels = 2;

uint32_t littleEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

uint16_t littleEndian16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

bool isId(const uint8_t* header, const char (&id)[5]) {
    return header[0] == id[0] && header[1] == id[1] && header[2] == id[2] && header[3] == id[3];
}

}  // namespace

void loadWaveSound(SoundSlot* slot, uint32_t resourceId, ShortArena* scratchArena, ShortArena* sampleArena,
                   SpeexResamplerState* resampler) {
    ResourceReader reader;
    reader.openResource(resourceId);
    loadWaveSound(slot, &reader, scratchArena, sampleArena, resampler);
}

void loadWaveSound(SoundSlot* slot, ResourceReader* file, ShortArena* scratchArena, ShortArena* sampleArena,
                   SpeexResamplerState* resampler) {
    ResourceReader& reader = *file;
    uint8_t riff[12];
    reader.read(riff, sizeof(riff));

    uint8_t formatBytes[16] = {};
    uint8_t* dataBlock = nullptr;
    uint32_t dataBytes = 0;
    for (;;) {
        uint8_t header[8] = {};
        reader.read(header, sizeof(header));
        const uint32_t bodySize = littleEndian32(header + 4);
        if (isId(header, "data") && dataBlock == nullptr) {
            // Only what the resource really holds: a size that runs past its
            // end must not take memory for, or convert, bytes never read.
            const uint64_t remaining = reader.size - reader.position;
            const uint32_t present = bodySize < remaining ? bodySize : static_cast<uint32_t>(remaining);
            dataBlock = scratchArena->push(present);
            dataBytes = static_cast<uint32_t>(reader.read(dataBlock, present));
        } else if (isId(header, "fmt ")) {
            // A body shorter than the record must not swallow the next header.
            const uint32_t used = bodySize < sizeof(formatBytes) ? bodySize : sizeof(formatBytes);
            for (uint8_t& b : formatBytes) b = 0;
            reader.read(formatBytes, used);
            if (bodySize > used) reader.skip(bodySize - used);
        } else if (bodySize != 0) {
            // Any other chunk, and a second "data" chunk: only the first is played.
            reader.skip(bodySize);
        } else {
            break;  // a chunk of size 0, or the end of the resource
        }
    }

    WaveFormat format;
    format.wFormatTag = littleEndian16(formatBytes + 0);
    format.nChannels = littleEndian16(formatBytes + 2);
    format.nSamplesPerSec = littleEndian32(formatBytes + 4);
    format.nAvgBytesPerSec = littleEndian32(formatBytes + 8);
    format.nBlockAlign = littleEndian16(formatBytes + 12);
    format.wBitsPerSample = littleEndian16(formatBytes + 14);

    // The conversion below reads 16-bit interleaved samples of one or two
    // channels; anything else would be played as noise, or read past the block.
    const bool usable = dataBlock != nullptr && format.wFormatTag == kWavePcm && format.wBitsPerSample == 16 &&
                        (format.nChannels == 1 || format.nChannels == 2) && resampler != nullptr;
    if (!usable) {
        if (dataBlock != nullptr) scratchArena->pop(dataBlock);
        return;
    }

    const uint32_t bytesPerSample = format.wBitsPerSample / 8u;
    const uint32_t inputFrames = dataBytes / format.nChannels / bytesPerSample;

    // The resampler works on stereo; a mono sound is heard on both sides.
    const int16_t* stereoInput = reinterpret_cast<const int16_t*>(dataBlock);
    uint8_t* widened = nullptr;
    if (format.nChannels == 1) {
        widened = scratchArena->push(uint64_t{inputFrames} * kBankChannels * sizeof(int16_t));
        int16_t* out = reinterpret_cast<int16_t*>(widened);
        const int16_t* in = reinterpret_cast<const int16_t*>(dataBlock);
        for (uint32_t i = 0; i < inputFrames; ++i) {
            out[2 * i] = in[i];
            out[2 * i + 1] = in[i];
        }
        stereoInput = out;
    }

    // The resampler's ratio is input to output, reduced (147/160 for 44100 to
    // 48000 Hz); the division comes last so no frame is lost to rounding.
    spx_uint32_t ratioIn = 1;
    spx_uint32_t ratioOut = 1;
    speex_resampler_get_ratio(resampler, &ratioIn, &ratioOut);
    spx_uint32_t outputFrames = static_cast<spx_uint32_t>(uint64_t{ratioOut} * inputFrames / ratioIn);

    uint8_t* converted = scratchArena->push(uint64_t{outputFrames} * kBankChannels * sizeof(int16_t));
    spx_uint32_t consumed = inputFrames;
    speex_resampler_process_interleaved_int(resampler, stereoInput, &consumed,
                                            reinterpret_cast<spx_int16_t*>(converted), &outputFrames);

    if (outputFrames > 0) {
        const uint32_t values = outputFrames * kBankChannels;
        float* samples = reinterpret_cast<float*>(sampleArena->push(uint64_t{values} * sizeof(float)));
        const int16_t* in = reinterpret_cast<const int16_t*>(converted);
        for (uint32_t i = 0; i < values; ++i) samples[i] = sampleToFloat(in[i]);
        slot->samples = samples;
        slot->sampleCount = values;
    }

    scratchArena->pop(converted);
    if (widened != nullptr) scratchArena->pop(widened);
    scratchArena->pop(dataBlock);
}
