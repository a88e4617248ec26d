// The WAVE loader: the chunk walk, what it refuses, the conversion and the
// embedded start cue.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "audio/sound_bank.h"
#include "audio_test_support.h"
#include "tests/support/stdout_capture.h"

using namespace audiotest;

namespace {

// Runs the loader over files built in memory, with one arena for its working blocks, one for the
// finished samples and a stereo 44100 to 48000 resampler. Tests call load() and compare values()
// with referenceLoad(), which sets up its own resampler with the same channels, rates and quality.
// That is why the floats can be compared exactly.
class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        initArena(&scratch, 2 * 1024 * 1024);
        initArena(&samples, 2 * 1024 * 1024);
        int error = 0;
        resampler = speex_resampler_init(2, 44100, 48000, 6, &error);
        ASSERT_NE(resampler, nullptr);
    }
    void TearDown() override {
        // Every way out of the load gives the scratch blocks back.
        EXPECT_EQ(scratch.top, 0u);
        speex_resampler_destroy(resampler);
    }

    SoundSlot load(const std::vector<uint8_t>& file) {
        // The reader holds a bare pointer, so the file is kept in a member that outlives the call.
        // The next load() replaces it.
        bytes = file;
        ResourceReader reader{bytes.size(), 0, bytes.data()};
        // The program loads once, on a fresh resampler; so does every case.
        speex_resampler_destroy(resampler);
        int error = 0;
        resampler = speex_resampler_init(2, 44100, 48000, 6, &error);
        // The slot starts zeroed, so a refused file can be told by a null `samples`.
        SoundSlot slot{};
        loadWaveSound(&slot, &reader, &scratch, &samples, resampler);
        return slot;
    }

    static std::vector<float> values(const SoundSlot& slot) {
        // sampleCount counts single floats, left and right together, not frames.
        return std::vector<float>(slot.samples, slot.samples + slot.sampleCount);
    }

    ShortArena scratch{};
    ShortArena samples{};
    SpeexResamplerState* resampler = nullptr;
    std::vector<uint8_t> bytes;
};

// 4410 frames are a tenth of a second at 44100 Hz. The ratio reduces to 147:160, so the reference
// asks for 160 * 4410 / 147 = 4800 frames.
const std::vector<int16_t> kSignal = testSignal(4410);

// A file of these chunks, named for the failure message.
struct ChunksCase {
    const char* name;
    std::vector<Chunk> chunks;
};

TEST_F(Loader, WalksTheChunksToTheDataWhateverStandsBeforeIt) {
    const std::vector<uint8_t> data = pcm16(kSignal);
    // The cases share one signal and differ only in what surrounds it. A fmt with extra bytes
    // carries a false "data" header of size 0x7FFFFFFF, which a walk that skipped only 16 bytes
    // would run into. "dumb", "fact" and "fmtx" need the whole id compared, not its first letters.
    // The junk of 3 bytes is followed directly by the next header, so the walk must advance by the
    // exact size, without rounding up to even. Of two data chunks the first one counts.
    const std::vector<ChunksCase> cases = {
        {"plain", {{"fmt ", fmtBody(1, 2, 16)}, {"data", data}}},
        {"18-byte fmt", {{"fmt ", fmtBody(1, 2, 16, 2)}, {"data", data}}},
        {"40-byte fmt", {{"fmt ", fmtBody(1, 2, 16, 24)}, {"data", data}}},
        {"chunks starting with d and f",
         {{"fmt ", fmtBody(1, 2, 16)},
          {"dumb", pcm16({1, 2, 3})},
          {"fact", {4, 0, 0, 0}},
          {"fmtx", {9, 9, 9, 9, 9}},
          {"data", data}}},
        {"fmt after the data", {{"data", data}, {"bext", std::vector<uint8_t>(602, 7)}, {"fmt ", fmtBody(1, 2, 16)}}},
        {"odd-sized chunk without a pad byte", {{"fmt ", fmtBody(1, 2, 16)}, {"junk", {1, 2, 3}}, {"data", data}}},
        {"a second data chunk", {{"fmt ", fmtBody(1, 2, 16)}, {"data", data}, {"data", pcm16({9000, 9000})}}},
    };
    const std::vector<float> expected = referenceLoad(kSignal, 48000);
    for (const ChunksCase& c : cases) {
        SoundSlot slot = load(makeWave(c.chunks));
        ASSERT_NE(slot.samples, nullptr) << c.name;
        EXPECT_EQ(values(slot), expected) << c.name;
    }
}

TEST_F(Loader, LeavesTheSlotEmptyWhenThereIsNothingItCanPlay) {
    const std::vector<uint8_t> data = pcm16(kSignal);
    // Each entry has one thing wrong. A chunk of size zero ends the walk, so the good data behind
    // it is not reached. The format must be tag 1 with 16 bits and one or two channels; extensible
    // is refused even though it declares 16-bit stereo here.
    const std::vector<ChunksCase> cases = {
        {"no data chunk", {{"fmt ", fmtBody(1, 2, 16)}, {"LIST", {1, 2, 3, 4}}}},
        {"zero-size chunk before the data", {{"fmt ", fmtBody(1, 2, 16)}, {"LIST", {}}, {"data", data}}},
        {"no fmt chunk", {{"data", data}}},
        {"IEEE float", {{"fmt ", fmtBody(3, 2, 32)}, {"data", data}}},
        {"extensible", {{"fmt ", fmtBody(0xFFFE, 2, 16, 24)}, {"data", data}}},
        {"8-bit PCM", {{"fmt ", fmtBody(1, 2, 8)}, {"data", data}}},
        {"24-bit PCM", {{"fmt ", fmtBody(1, 2, 24)}, {"data", data}}},
        {"three channels", {{"fmt ", fmtBody(1, 3, 16)}, {"data", data}}},
        {"no channels", {{"fmt ", fmtBody(1, 0, 16)}, {"data", data}}},
        {"empty data", {{"fmt ", fmtBody(1, 2, 16)}, {"data", {}}}},
        {"empty file", {}},
    };
    for (const ChunksCase& c : cases) {
        SoundSlot slot = load(makeWave(c.chunks));
        EXPECT_EQ(slot.samples, nullptr) << c.name;
        EXPECT_EQ(slot.sampleCount, 0u) << c.name;
        // Checked per case as well as in TearDown, so that a block left behind is reported with
        // the name of the file that caused it.
        EXPECT_EQ(scratch.top, 0u) << c.name;
    }
    // The "empty file" case still has the 12 bytes of RIFF header that makeWave writes; here the
    // reader is at its end from the start.
    EXPECT_EQ(load({}).samples, nullptr) << "no bytes at all";
}

TEST_F(Loader, AShortFmtChunkDoesNotSwallowTheNextHeader) {
    // 14 bytes, then a complete record: reading 16 bytes of the first would
    // eat into the second's header and lose it.
    std::vector<uint8_t> shortFmt = fmtBody(1, 2, 16);
    // Cuts off the last field, the bits per sample. makeWave then declares a size of 14, so the
    // chunk itself is well formed and only its record is too short.
    shortFmt.resize(14);
    SoundSlot slot = load(makeWave({{"fmt ", shortFmt}, {"fmt ", fmtBody(1, 2, 16)}, {"data", pcm16(kSignal)}}));
    ASSERT_NE(slot.samples, nullptr);
    EXPECT_EQ(values(slot), referenceLoad(kSignal, 48000));
    // Alone, the short record lacks the sample width and plays nothing.
    EXPECT_EQ(load(makeWave({{"fmt ", shortFmt}, {"data", pcm16(kSignal)}})).samples, nullptr);
}

TEST_F(Loader, ConvertsOnlyTheBytesATruncatedDataChunkHolds) {
    // The header claims far more than the file has; only 1000 frames exist.
    const std::vector<int16_t> present = testSignal(1000);
    // The body is 1000 frames * 4 = 4000 bytes, while the header declares 4000000.
    const std::vector<uint8_t> file = makeWave({{"fmt ", fmtBody(1, 2, 16)}, {"data", pcm16(present), 4000000}});
    SoundSlot slot = load(file);
    ASSERT_NE(slot.samples, nullptr);
    EXPECT_EQ(values(slot), referenceLoad(present, 48000));

    // A truncation in the middle of a frame converts the whole frames only.
    std::vector<uint8_t> ragged = file;
    // Of the 4000 data bytes 3997 remain: 999 whole frames in 3996 bytes and one stray byte. The
    // expected signal therefore loses one frame, which is its last two samples.
    ragged.resize(ragged.size() - 3);
    slot = load(ragged);
    ASSERT_NE(slot.samples, nullptr);
    EXPECT_EQ(values(slot), referenceLoad(std::vector<int16_t>(present.begin(), present.end() - 2), 48000));
}

TEST_F(Loader, PlaysAMonoFileOnBothSides) {
    std::vector<int16_t> mono;
    for (uint32_t i = 0; i < 4410; ++i) mono.push_back(int16_t(int(i * 53 % 4000) - 2000));
    std::vector<int16_t> stereo;
    // The resampler is set up for two channels, so a mono sample has to be doubled before it goes
    // in. The reference gets the same pairs.
    for (int16_t s : mono) stereo.insert(stereo.end(), {s, s});
    SoundSlot slot = load(makeWave({{"fmt ", fmtBody(1, 1, 16)}, {"data", pcm16(mono)}}));
    ASSERT_NE(slot.samples, nullptr);
    EXPECT_EQ(values(slot), referenceLoad(stereo, 48000));
}

TEST(SampleConversion, MapsTheSixteenBitRangeOntoMinusOneToOne) {
    EXPECT_EQ(sampleToFloat(-32768), -1.0f);
    EXPECT_EQ(sampleToFloat(0), 0.0f);
    // The divisor is 32768 for both signs, so the top value stays just short of one: 32767 /
    // 32768. These quotients are exact in a float, which allows comparing with ==.
    EXPECT_EQ(sampleToFloat(32767), 0.999969482421875f);
    EXPECT_EQ(sampleToFloat(1), 1.0f / 32768.0f);
}

TEST(ResourceReaderTest, NeverMovesPastTheEnd) {
    const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ResourceReader reader{sizeof(bytes), 0, bytes};
    uint8_t out[16] = {};
    EXPECT_EQ(reader.read(out, 4), 4u);
    EXPECT_EQ(out[3], 3);
    reader.skip(3);
    EXPECT_EQ(reader.position, 7u);
    std::memset(out, 0xEE, sizeof(out));
    // Four bytes read and three skipped leave three of the ten. The request for 16 returns that
    // count and does not fail.
    EXPECT_EQ(reader.read(out, 16), 3u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[2], 9);
    EXPECT_EQ(out[3], 0xEE) << "nothing beyond the resource is copied";
    EXPECT_EQ(reader.position, 10u);
    // Added to the position without a check, this would wrap: 10 + (2^64 - 1) gives 9, a step
    // backwards. The skip has to be limited to what is left.
    reader.skip(UINT64_MAX);
    EXPECT_EQ(reader.position, 10u);
    EXPECT_EQ(reader.read(out, 1), 0u);
}

TEST(ResourceReaderTest, AMissingResourceLeavesItEmptyWithItsMessage) {
    qmx_test::StdoutCapture capture;
    ResourceReader reader{};
    // The capture must already be running here, since the message goes to standard output during
    // this call.
    reader.openResource(4242);
    EXPECT_EQ(capture.finish(), "\nFailed to open shader file");
    EXPECT_EQ(reader.size, 0u);
    EXPECT_EQ(reader.data, nullptr);
}

// The file in assets/ has exactly the chunks the program is built around.
TEST(StartCue, HasTheLayoutItIsMadeFor) {
    std::ifstream file(QMX_SOURCE_DIR "/assets/start_cue.wav", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Stops the test on a missing or short file before the fixed offsets below index into it. The
    // size is 12 for the RIFF header plus 24, 610, 36 and 529208 for the four chunks with their
    // headers.
    ASSERT_EQ(bytes.size(), 529890u);
    PlatformResource embedded{};
    ASSERT_TRUE(platformFindResource(kStartCueResource, &embedded));
    ASSERT_EQ(embedded.size, bytes.size());
    // Ties the copy built into the program to the file in the source tree, so the layout checks
    // below hold for both.
    EXPECT_EQ(std::memcmp(embedded.data, bytes.data(), bytes.size()), 0);

    // WAVE fields are little-endian: the lowest byte comes first.
    auto u32 = [&](size_t at) {
        return uint32_t(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
    };
    auto u16 = [&](size_t at) { return uint32_t(bytes[at] | bytes[at + 1] << 8); };
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8-byte header: 529890 - 8.
    EXPECT_EQ(u32(4), 529882u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
    // The order matters as well as the sizes: LoadsIntoItsSlotAtTheOutputRate takes the samples
    // from the end of the file, which works only while data is the last chunk.
    const std::pair<std::string, uint32_t> chunks[] = {{"fmt ", 16}, {"bext", 602}, {"junk", 28}, {"data", 529200}};
    size_t at = 12;
    for (const auto& [id, size] : chunks) {
        EXPECT_EQ(std::string(bytes.begin() + long(at), bytes.begin() + long(at) + 4), id);
        EXPECT_EQ(u32(at + 4), size) << id;
        if (id == "fmt ") {
            EXPECT_EQ(u16(at + 8), 1u);
            EXPECT_EQ(u16(at + 10), 2u);
            EXPECT_EQ(u32(at + 12), 44100u);
            // The byte rate is 44100 frames * 4 bytes a frame.
            EXPECT_EQ(u32(at + 16), 176400u);
            EXPECT_EQ(u16(at + 20), 4u);
            EXPECT_EQ(u16(at + 22), 16u);
        }
        at += 8 + size;
    }
    // Nothing may follow the data chunk.
    EXPECT_EQ(at, bytes.size());
}

TEST(StartCue, LoadsIntoItsSlotAtTheOutputRate) {
    ShortArena scratch{}, samples{};
    initArena(&scratch, 10 * 1024 * 1024);
    initArena(&samples, 10 * 1024 * 1024);
    int error = 0;
    SpeexResamplerState* resampler = speex_resampler_init(2, 44100, 48000, 6, &error);
    SoundBank bank{};
    loadWaveSound(&bank.slots[kStartCueSlot], kStartCueResource, &scratch, &samples, resampler);
    speex_resampler_destroy(resampler);

    PlatformResource embedded{};
    ASSERT_TRUE(platformFindResource(kStartCueResource, &embedded));
    std::vector<int16_t> stereo(529200 / 2);
    // Takes the last 529200 bytes as the data chunk's body: 264600 samples, or 132300 stereo
    // frames, three seconds at 44100 Hz.
    std::memcpy(stereo.data(), embedded.data + (embedded.size - 529200), 529200);
    const std::vector<float> expected = referenceLoad(stereo, 48000);
    // 144000 frames are asked for; the filter's delay keeps a few back.
    EXPECT_LE(expected.size(), 2u * 144000u);
    // The sizes count floats, hence the factor 2. The lower bound keeps the comparison from
    // passing on a reference that came out nearly empty.
    EXPECT_GT(expected.size(), 2u * 143000u);

    const SoundSlot& cue = bank.slots[kStartCueSlot];
    ASSERT_NE(cue.samples, nullptr);
    EXPECT_EQ(cue.sampleCount, expected.size());
    EXPECT_EQ(std::vector<float>(cue.samples, cue.samples + cue.sampleCount), expected);
    // The bank was zeroed before the load, so a write to a wrong slot shows here.
    for (uint32_t i = 0; i < kSoundBankSlots; ++i) {
        if (i == kStartCueSlot) continue;
        EXPECT_EQ(bank.slots[i].samples, nullptr) << i;
        EXPECT_EQ(bank.slots[i].sampleCount, 0u) << i;
    }
    EXPECT_EQ(scratch.top, 0u);
}

}  // namespace
