// The engine's set-up, request handling and mixing pass against the test's
// own deterministic device (fake_audio_device.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "audio/audio_engine.h"
#include "audio_test_support.h"
#include "tests/support/stdout_capture.h"
#include "fake_audio_device.h"

using namespace audiotest;

namespace {

// The lengths are chosen against a pass of 480 frames: 1000 frames last three passes (480, 480,
// 40), 144000 exactly 300, and 500 two (480, 20).
constexpr uint32_t kShortSlot = 2;  // 1000 frames
constexpr uint32_t kLongSlot = 3;   // 144000 frames, three seconds
constexpr uint32_t kLoudSlot = 4;   // 1000 frames of +0.75 / -0.75
constexpr uint32_t kEmptySlot = 5;
constexpr uint32_t kTinySlot = 6;  // 500 frames

// Interleaved stereo in which the two channels differ in sign and period (1000 and 777 frames), so
// swapped channels or a wrong position show up in a comparison. With scale 1, frame 0 is -0.5 and
// +0.3. No sample exceeds half of scale, so two copies of a sound still sum to within full scale.
std::vector<float> signalSamples(uint32_t frames, float scale) {
    std::vector<float> out;
    for (uint32_t i = 0; i < frames; ++i) {
        out.push_back(scale * float(int(i % 1000) - 500) / 1000.0f);
        out.push_back(-scale * float(int(i % 777) - 300) / 1000.0f);
    }
    return out;
}

// Runs the engine on the test's own thread, one pass at a time, against the global fake device. A
// test posts requests with playSound, calls pass() and then compares the bytes the fake collected
// with the clean copies in sounds. Device properties that set-up reads, such as the format, must
// be changed before start().
class Engine : public ::testing::Test {
protected:
    // Some tests call this again by hand for each of their cases, to get a new device record and
    // an engine with no sounds or requests left over. playSound takes no engine, so
    // g_app.audioEngine has to name this one.
    void SetUp() override {
        g_fakeAudio = FakeAudioDevice{};
        saved = g_app;
        engine = std::make_unique<AudioEngine>();
        // Set-up is given an engine whose bytes are all zero, whatever its constructor left there.
        std::memset(static_cast<void*>(engine.get()), 0, sizeof(AudioEngine));
        g_app.audioEngine = engine.get();
    }
    void TearDown() override { g_app = saved; }

    // Set-up and loop preparation as the thread runs them, with test sounds
    // in the slots the program leaves empty.
    void start() {
        qmx_test::StdoutCapture capture;
        ASSERT_TRUE(setUpAudioEngine(engine.get()));
        prepareAudioLoop(engine.get());
        setUpOutput = capture.finish();
        fill(kShortSlot, signalSamples(1000, 1.0f));
        fill(kLongSlot, signalSamples(144000, 0.5f));
        std::vector<float> loud;
        for (int i = 0; i < 1000; ++i) loud.insert(loud.end(), {0.75f, -0.75f});
        fill(kLoudSlot, loud);
        fill(kTinySlot, signalSamples(500, 0.25f));
    }

    // The slot's samples sit between poisoned guards as long as the largest
    // pass: a mix that read before or past a sound would hear the poison.
    void fill(uint32_t slot, std::vector<float> samples) {
        // sounds keeps the clean samples for the comparisons; the engine is given only the guarded
        // copy.
        sounds[slot] = samples;
        std::vector<float>& stored = guarded[slot];
        stored.assign(kGuardSamples, kPoison);
        stored.insert(stored.end(), samples.begin(), samples.end());
        stored.insert(stored.end(), kGuardSamples, kPoison);
        // The pointer is taken after the last insert, since growing the vector may move its
        // storage. The slot's length counts single floats, not frames: 1000 stereo frames give
        // 2000.
        engine->bank.slots[slot] = SoundSlot{stored.data() + kGuardSamples, uint32_t(samples.size())};
    }

    // Runs the passes under one capture and returns all they printed together, so a message that
    // came twice would show twice.
    std::string pass(uint32_t count = 1) {
        qmx_test::StdoutCapture capture;
        for (uint32_t i = 0; i < count; ++i) runAudioPass(engine.get());
        return capture.finish();
    }

    // The fake collects bytes over all passes, so this is everything written since the device was
    // reset. It makes sense only for a float format, with four bytes to a sample.
    std::vector<float> writtenFloats() const {
        std::vector<float> out(g_fakeAudio.written.size() / 4);
        std::memcpy(out.data(), g_fakeAudio.written.data(), out.size() * 4);
        return out;
    }

    // The slots in list order, which the tests on order and on removal compare directly.
    std::vector<uint64_t> activeSlots() const {
        std::vector<uint64_t> out;
        for (uint32_t i = 0; i < engine->active.count; ++i) out.push_back(engine->active.entries[i].slot);
        return out;
    }

    AppGlobals saved{};
    std::unique_ptr<AudioEngine> engine;
    // Twice the largest pass in frames, because each stereo frame is two floats.
    static constexpr size_t kGuardSamples = 2 * size_t{kMaxPassFrames};
    static constexpr float kPoison = 1000.0f;
    std::vector<float> sounds[kSoundBankSlots];
    std::vector<float> guarded[kSoundBankSlots];
    std::string setUpOutput;
};

TEST_F(Engine, SetUpNamesTheDeviceAndItsFormat) {
    start();
    EXPECT_EQ(setUpOutput,
              "\nDefault Audio Output Device: Fake Speakers\nCurrent Audio Format: 2 ch, 32 bit, 48000 Hz");
    EXPECT_EQ(engine->bufferFrames, 480u);
    // Two channels of 32 bits: 2 * 32 / 8 = 8 bytes.
    EXPECT_EQ(engine->bytesPerFrame, 8u);
    EXPECT_EQ(engine->active.capacity, 32);
    EXPECT_EQ(engine->active.count, 0u);
    EXPECT_NE(engine->bank.slots[kStartCueSlot].samples, nullptr);
    EXPECT_EQ(engine->scratchArena.top, 0u);
}

// Each row breaks one step and gives the exact output up to the point where set-up stops. Only the
// thread set-up is allowed to fail: its message is printed and the device is opened all the same.
TEST_F(Engine, ASetUpStepThatFailsEndsTheAudioWorkAfterItsMessage) {
    struct Case {
        const char* name;
        bool threadInit;
        PlatformAudioFailure failure;
        PlatformAudioFormat format;
        bool goesOn;
        const char* output;
    };
    const PlatformAudioFormat floatStereo{2, 32, 48000, kPlatformSampleFloat};
    const Case cases[] = {
        // A failed open prints the device's own account of it, then what
        // that means for the test.
        {"no device", true, kPlatformAudioNoEndpoint, floatStereo, false,
         "\nFakeOpen: the device refused\nThe test runs without its sound cue."},
        {"no client", true, kPlatformAudioNoClient, floatStereo, false,
         "\nDefault Audio Output Device: Fake Speakers\nFakeOpen: the device refused\nThe test runs without its sound cue."},
        {"24-bit samples",
         true,
         kPlatformAudioOpened,
         {2, 24, 48000, kPlatformSampleInteger},
         false,
         "\nDefault Audio Output Device: Fake Speakers\nCurrent Audio Format: 2 ch, 24 bit, 48000 Hz\ninitClientShared"},
        {"unknown sample type",
         true,
         kPlatformAudioOpened,
         {2, 32, 48000, kPlatformSampleUnknown},
         false,
         "\nDefault Audio Output Device: Fake Speakers\nCurrent Audio Format: 2 ch, 32 bit, 48000 Hz\ninitClientShared"},
        {"thread set-up", false, kPlatformAudioOpened, floatStereo, true,
         "\ncoInitialize\nDefault Audio Output Device: Fake Speakers\nCurrent Audio Format: 2 ch, 32 bit, 48000 Hz"},
    };
    for (const Case& c : cases) {
        g_fakeAudio = FakeAudioDevice{};
        g_fakeAudio.threadInitSucceeds = c.threadInit;
        g_fakeAudio.failure = c.failure;
        g_fakeAudio.format = c.format;
        std::memset(static_cast<void*>(engine.get()), 0, sizeof(AudioEngine));
        qmx_test::StdoutCapture capture;
        const bool goesOn = setUpAudioEngine(engine.get());
        EXPECT_EQ(capture.finish(), c.output) << c.name;
        EXPECT_EQ(goesOn, c.goesOn) << c.name;
        // The resampler exists exactly when set-up went through, so a refused format must not
        // leave one behind. It is destroyed here because the next case zeroes the engine and would
        // lose the pointer.
        EXPECT_EQ(engine->resampler != nullptr, c.goesOn) << c.name;
        if (engine->resampler != nullptr) speex_resampler_destroy(engine->resampler);
    }
    // The thread body returns instead of running on a missing device.
    g_fakeAudio = FakeAudioDevice{};
    g_fakeAudio.failure = kPlatformAudioNoEndpoint;
    std::memset(static_cast<void*>(engine.get()), 0, sizeof(AudioEngine));
    qmx_test::StdoutCapture capture;
    audioThreadMain(engine.get());
    EXPECT_EQ(capture.finish(), "\nFakeOpen: the device refused\nThe test runs without its sound cue.");
    // No query for free frames was made, so the loop was never entered.
    EXPECT_EQ(g_fakeAudio.freeCalls, 0u);
}

// The same slot requested twice gives two entries in the list, not one restarted. Exact comparison
// works because adding a float to itself does not round. 480 frames of two channels are 960
// samples.
TEST_F(Engine, TwoRequestsBeforeAPassPlayTogether) {
    start();
    playSound(kShortSlot);
    playSound(kShortSlot);
    pass();
    const std::vector<float> out = writtenFloats();
    ASSERT_EQ(out.size(), 960u);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], sounds[kShortSlot][i] + sounds[kShortSlot][i]) << i;
}

TEST_F(Engine, PlaysASoundInPiecesOfTheFreeFramesAndRemovesItInItsLastPass) {
    struct Case {
        uint32_t freeFrames;
        uint32_t passes;
        uint32_t lastPiece;
    };
    // 480 frames divide the sound evenly: 144000 / 480 = 300 passes, the last one full. With 470,
    // 306 passes carry 143820 frames and the 307th the remaining 180.
    const Case cases[] = {{480, 300, 480}, {470, 307, 180}};
    for (const Case& c : cases) {
        SetUp();
        start();
        g_fakeAudio.freeDefault = c.freeFrames;
        playSound(kLongSlot);
        pass(c.passes - 1);
        // One pass before the end the sound must still be listed; the next pass plays its last
        // piece and removes it at once, without an extra pass that finds nothing left.
        EXPECT_EQ(activeSlots(), std::vector<uint64_t>{kLongSlot}) << c.freeFrames;
        pass();
        EXPECT_TRUE(activeSlots().empty()) << c.freeFrames;

        const std::vector<float> out = writtenFloats();
        ASSERT_EQ(out.size(), size_t(c.passes) * c.freeFrames * 2);
        const std::vector<float>& sound = sounds[kLongSlot];
        EXPECT_TRUE(std::equal(sound.begin(), sound.end(), out.begin())) << c.freeFrames;
        // The last pass carried the last piece of the sound, then silence.
        const size_t lastPass = size_t(c.passes - 1) * c.freeFrames * 2;
        // For 470 frames the last pass starts at sample 306 * 470 * 2 = 287640, and adding 2 * 180
        // - 1 gives 287999, the last of the sound's 288000. The 580 samples after it must be
        // silent.
        EXPECT_EQ(out[lastPass + 2 * c.lastPiece - 1], sound.back()) << c.freeFrames;
        for (size_t i = sound.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << c.freeFrames << " at " << i;
        TearDown();
    }
}

TEST_F(Engine, APassWithoutFreeFramesWritesNothingAndStillDrainsTheRequests) {
    start();
    // Both passes are told there is no room; the third falls back to the default of 480 frames.
    g_fakeAudio.freeScript = {0, 0};
    playSound(kShortSlot);
    pass(2);
    EXPECT_EQ(g_fakeAudio.getBufferCalls, 0u);
    EXPECT_TRUE(g_fakeAudio.written.empty());
    EXPECT_EQ(activeSlots(), std::vector<uint64_t>{kShortSlot});
    int16_t pending = 0;
    // The ring is already empty: requests move to the active list even when nothing can be mixed,
    // so a stalled device does not fill the ring.
    EXPECT_FALSE(takeSoundRequest(&engine->requests, &pending));
    // The sound then starts from its beginning.
    pass();
    const std::vector<float> out = writtenFloats();
    ASSERT_EQ(out.size(), 960u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), sounds[kShortSlot].begin()));
}

TEST_F(Engine, AFullRingDropsFurtherRequestsAndTheListHoldsThirtyTwoSounds) {
    start();
    // The ring takes 31 requests and refuses the 32nd. The long sound is used so that none
    // finishes and frees its place in the list during the two passes.
    for (int i = 0; i < 31; ++i) EXPECT_TRUE(postSoundRequest(&engine->requests, int16_t(kLongSlot))) << i;
    EXPECT_FALSE(postSoundRequest(&engine->requests, int16_t(kLongSlot)));
    pass();
    EXPECT_EQ(engine->active.count, 31u) << "none of the pending requests was lost";
    // The first pass emptied the ring, so all five requests fit there, but the list has only one
    // place left: 31 + 1 = 32, and the other four are dropped.
    for (int i = 0; i < 5; ++i) playSound(kLongSlot);
    pass();
    EXPECT_EQ(engine->active.count, 32u);
}

TEST_F(Engine, ASlotOutsideTheBankIsDroppedUnseen) {
    start();
    // Among them slots that 16 bits would turn into the short one and the cue.
    const int32_t shortSlot = int32_t(kShortSlot);
    // 65538 and -65534 both become 2 when cut to 16 bits, and 65537 becomes 1. The range check
    // therefore has to see the full 32-bit value, before it is narrowed to the int16_t of a
    // request.
    for (int32_t slot :
         {-1, -32768, 16, 300, 32767, 65536 + shortSlot, shortSlot - 65536, 65537, INT32_MIN, INT32_MAX}) {
        playSound(slot);
    }
    playSound(kShortSlot);
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(activeSlots(), std::vector<uint64_t>{kShortSlot});
}

TEST_F(Engine, AnEmptySlotIsReportedOnceByItsPlaceInTheList) {
    start();
    playSound(kShortSlot);
    playSound(kEmptySlot);
    // The number printed is the entry's index in the active list, 1, not the slot, 5. The capture
    // spans two passes, so a single message proves that the first pass removed the entry.
    EXPECT_EQ(pass(2), "\nAudio Bank returned nullptr. Ind: 1");
    EXPECT_EQ(activeSlots(), std::vector<uint64_t>{kShortSlot});
}

// The tiny sound leaves from the end of the list, then the short one from its front, so the long
// one has to move down to entry 0 with its position intact.
TEST_F(Engine, CompactionKeepsTheUnfinishedSoundsInOrder) {
    start();
    playSound(kShortSlot);
    playSound(kLongSlot);
    playSound(kTinySlot);
    pass();
    EXPECT_EQ(activeSlots(), (std::vector<uint64_t>{kShortSlot, kLongSlot, kTinySlot}));
    pass();  // 960 frames: the 500 of the tiny one are done
    EXPECT_EQ(activeSlots(), (std::vector<uint64_t>{kShortSlot, kLongSlot}));
    pass();  // 1440 frames: the short one too
    EXPECT_EQ(activeSlots(), (std::vector<uint64_t>{kLongSlot}));
    // The position counts samples, not frames: three passes of 480 stereo frames make 2880.
    EXPECT_EQ(engine->active.entries[0].position, 3u * 480u * 2u);
}

// Clamps first, then scales: 1.5 becomes 32767 and -1.5 becomes -32767, so the lowest 16-bit
// value, -32768, is never expected. The 32-bit case is computed in double because a float cannot
// hold 2147483647 and would round it up to 2147483648, past the range.
int64_t toInteger(float value, uint32_t bits) {
    const double clamped = value > 1.0f ? 1.0 : (value < -1.0f ? -1.0 : double(value));
    return bits == 16 ? std::lrint(float(clamped) * 32767.0f) : std::llrint(clamped * 2147483647.0);
}

TEST_F(Engine, WritesTheMixInTheDevicesLayout) {
    const PlatformAudioFormat formats[] = {
        {1, 32, 48000, kPlatformSampleFloat},   {6, 32, 48000, kPlatformSampleFloat},
        {2, 16, 48000, kPlatformSampleInteger}, {2, 32, 48000, kPlatformSampleInteger},
        {1, 16, 48000, kPlatformSampleInteger}, {6, 16, 48000, kPlatformSampleInteger},
    };
    for (const PlatformAudioFormat& format : formats) {
        for (uint32_t slot : {kShortSlot, kLoudSlot}) {
            SetUp();
            // The format goes in between SetUp, which resets the fake, and start, which reads it.
            g_fakeAudio.format = format;
            start();
            EXPECT_EQ(engine->bytesPerFrame, format.channels * format.bitsPerSample / 8);
            playSound(int32_t(slot));
            playSound(int32_t(slot));  // the loud one sums past full scale
            pass();
            const std::string what = std::to_string(format.channels) + " ch " + std::to_string(format.bitsPerSample) +
                                     (format.sampleType == kPlatformSampleFloat ? " float" : " int") + " slot " +
                                     std::to_string(slot);
            ASSERT_EQ(g_fakeAudio.written.size(), size_t(480) * engine->bytesPerFrame) << what;
            for (uint32_t f = 0; f < 480; ++f) {
                const float left = sounds[slot][2 * f] * 2.0f;
                const float right = sounds[slot][2 * f + 1] * 2.0f;
                for (uint32_t c = 0; c < format.channels; ++c) {
                    // Mono is the mean of both channels, so the loud sound cancels out there: (1.5
                    // - 1.5) * 0.5 = 0. With six channels the first two carry the mix and the
                    // other four must be silent.
                    const float value = format.channels == 1 ? (left + right) * 0.5f
                                                             : (c == 0   ? left
                                                                : c == 1 ? right
                                                                         : 0.0f);
                    const size_t index = size_t(f) * format.channels + c;
                    // A sample index turned into a byte offset: with six 16-bit channels, frame 1,
                    // channel 1 is sample 7 at byte 14.
                    const uint8_t* at = g_fakeAudio.written.data() + index * format.bitsPerSample / 8;
                    if (format.sampleType == kPlatformSampleFloat) {
                        float got;
                        std::memcpy(&got, at, 4);
                        // Float output is not clamped: the doubled loud sound is expected as 1.5.
                        // Only the integer formats cut it to full scale.
                        ASSERT_EQ(got, value) << what << " frame " << f << " channel " << c;
                    } else if (format.bitsPerSample == 16) {
                        int16_t got;
                        std::memcpy(&got, at, 2);
                        ASSERT_EQ(got, toInteger(value, 16)) << what << " frame " << f << " channel " << c;
                    } else {
                        int32_t got;
                        std::memcpy(&got, at, 4);
                        ASSERT_EQ(got, toInteger(value, 32)) << what << " frame " << f << " channel " << c;
                    }
                }
            }
            TearDown();
        }
    }
}

TEST_F(Engine, ResamplesTheBankToTheDevicesRate) {
    g_fakeAudio.format = PlatformAudioFormat{2, 32, 44100, kPlatformSampleFloat};
    // 441 frames are 10 ms at 44100 Hz, as 480 are at 48000.
    g_fakeAudio.bufferFrames = 441;
    g_fakeAudio.freeDefault = 441;
    start();
    EXPECT_EQ(setUpOutput,
              "\nDefault Audio Output Device: Fake Speakers\nCurrent Audio Format: 2 ch, 32 bit, 44100 Hz");

    PlatformResource cue{};
    ASSERT_TRUE(platformFindResource(kStartCueResource, &cue));
    std::vector<int16_t> stereo(529200 / 2);
    // The samples are the resource's last 529200 bytes, so whatever header comes before them is
    // skipped. That is 264600 16-bit values, or 132300 stereo frames.
    std::memcpy(stereo.data(), cue.data + (cue.size - 529200), 529200);
    const std::vector<float> expected = referenceLoad(stereo, 44100);
    const SoundSlot& slot = engine->bank.slots[kStartCueSlot];
    ASSERT_EQ(slot.sampleCount, expected.size());
    EXPECT_GT(expected.size(), 2u * 131000u);
    EXPECT_LE(expected.size(), 2u * 132300u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), slot.samples));

    // Played at the device's own pace: 441 frames, 10 ms, per pass.
    playSound(kStartCueSlot);
    const uint32_t frames = slot.sampleCount / 2;
    // Rounds up, so a last partial piece gets its own pass: 132000 frames would need (132000 +
    // 440) / 441 = 300 passes, although 299 full ones carry only 131859.
    const uint32_t passes = (frames + 440) / 441;
    pass(passes - 1);
    EXPECT_EQ(engine->active.count, 1u);
    pass();
    EXPECT_EQ(engine->active.count, 0u);
    const std::vector<float> out = writtenFloats();
    // Only the length of the sound is compared; the last pass may end in silence after it.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
}

TEST_F(Engine, APassLargerThanSixteenBitsOfBytesIsMixedWhole) {
    g_fakeAudio.bufferFrames = 20000;
    // Cut to 16 bits, 160000 bytes would become 160000 - 2 * 65536 = 28928.
    g_fakeAudio.freeDefault = 20000;  // 160000 bytes of float stereo
    start();
    // Garbage in the scratch memory: a mix buffer cut to 16 bits of bytes
    // would leave most of it unzeroed and mix beyond its block.
    std::memset(engine->scratchArena.entries[0].start, 0x7F,
                size_t(engine->scratchArena.end - engine->scratchArena.entries[0].start));
    playSound(kLongSlot);
    pass();
    const std::vector<float> out = writtenFloats();
    ASSERT_EQ(out.size(), 40000u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), sounds[kLongSlot].begin()));
    EXPECT_EQ(engine->active.entries[0].position, 40000u);
    // The mix buffer has been given back; one that stayed taken would use up the scratch arena
    // pass by pass.
    EXPECT_EQ(engine->scratchArena.top, 0u);
}

TEST_F(Engine, AFailedDeviceBufferWritesNothingAndAFailedReleaseIsReported) {
    start();
    g_fakeAudio.failGetBuffer = true;
    playSound(kShortSlot);
    // A refused buffer passes without a message, unlike a failed release.
    EXPECT_EQ(pass(), "");
    EXPECT_TRUE(g_fakeAudio.written.empty());
    g_fakeAudio.failGetBuffer = false;
    g_fakeAudio.failRelease = true;
    EXPECT_EQ(pass(), "\nCan't release buffer");
    // The scratch memory must be returned on the failing path as well.
    EXPECT_EQ(engine->scratchArena.top, 0u);
}

// The order matters: a block is released, the stream starts, and only later passes wait. Five
// passes therefore make one start and four waits, none of them before the start.
TEST_F(Engine, StartsTheStreamAfterTheFirstPassAndThenWaitsForRoomEachPass) {
    start();
    pass();
    EXPECT_EQ(g_fakeAudio.startCalls, 1u);
    EXPECT_EQ(g_fakeAudio.waitCalls, 0u);
    EXPECT_EQ(g_fakeAudio.releasedFrames.size(), 1u) << "the first block is written before the start";
    pass(4);
    EXPECT_EQ(g_fakeAudio.startCalls, 1u);
    EXPECT_EQ(g_fakeAudio.waitCalls, 4u);
    EXPECT_EQ(g_fakeAudio.waitsBeforeStart, 0u);
}

}  // namespace
