#include <functional>
#include <map>
#include <optional>

#include "tracking_fixture.h"

namespace {

constexpr Float3 kGrey{0.1f, 0.1f, 0.1f};
constexpr Float3 kBlack{0.0f, 0.0f, 0.0f};
constexpr Float3 kBlue{0.0f, 0.0f, 1.0f};
constexpr Float3 kRed{1.0f, 0.0f, 0.0f};
constexpr Float3 kGreen{0.0f, 1.0f, 0.0f};

const std::string kPlace = "\nPlace the controllers on a static surface.";
const std::string kDelayOver = "\nDelay over. Measuring Drift";
const std::string kMaxDelta = "\nMax Delta from Initial Position: ";
const std::string kRequired = "\nRequired Move: ";
const std::string kComplete = "\n=== Test Complete. ===\n";

// Exactly representable offsets, so that every difference and length below
// is exact and the printed numbers are known.
constexpr float k2m7 = 0.0078125f;   // 2^-7
constexpr float k2m8 = 0.00390625f;  // 2^-8
constexpr float k2m12 = 0.000244140625f;
constexpr float k2m14 = 0.00006103515625f;
constexpr Float3 kBase{0.25f, 0.5f, 1.0f};

Float3 plus(Float3 a, Float3 b) { return Float3{a.x + b.x, a.y + b.y, a.z + b.z}; }

TestInput located(Float3 p, bool pressed = false) { return TestInput{pressed, true, p}; }
// A frame without a location: the position carried is rubbish that must not
// be read.
TestInput lost(bool pressed = false) { return TestInput{pressed, false, Float3{50.0f, -50.0f, 50.0f}}; }

// What a frame is expected to do; frames without an entry write nothing,
// post nothing and keep the colour.
struct Expect {
    std::vector<std::string> writes;
    std::optional<Float3> colour;
    int cues = 0;
};

class DriftTimeline : public TrackingTest {
protected:
    // Steps frames 0..last with the inputs of `input` and compares every
    // frame's console calls, cue requests and box colour with `expected`.
    // `beforeStep`, when given, runs before each frame's step (the events the
    // program reads between frames).
    void run(int last, const std::function<TestInput(int)>& input, const std::map<int, Expect>& expected,
             const std::function<void(int)>& beforeStep = nullptr) {
        Float3 colour = kGrey;
        for (int frame = 0; frame <= last; ++frame) {
            if (beforeStep) beforeStep(frame);
            const TestInput in = input(frame);
            const std::vector<std::string> writes = qmx_test::captureWrites([&] { stepDriftTest(in); });
            const std::vector<int16_t> cues = takeCues();

            const auto it = expected.find(frame);
            const Expect none{};
            const Expect& want = it == expected.end() ? none : it->second;
            if (want.colour) colour = *want.colour;

            EXPECT_EQ(writes, want.writes) << "frame " << frame;
            EXPECT_EQ(cues, std::vector<int16_t>(static_cast<size_t>(want.cues), int16_t{1})) << "frame " << frame;
            EXPECT_TRUE(sameBits(g_driftTest.sceneColour, colour))
                << "frame " << frame << ": " << describe(g_driftTest.sceneColour) << " instead of " << describe(colour);
            if (HasFailure()) return;
        }
    }
};

std::vector<std::string> results(const std::string& maximum, const std::string& threshold) {
    return {kMaxDelta + maximum, kRequired + threshold};
}

// One press, the drift at rest, a move and the hold. The largest deviation of
// samples 0-299 is 2^-8 (samples 150 and 299); sample 300 lies farther away
// and is left out of the maximum, but it takes part in the rest position,
// the mean of all 301 samples, which the move is measured from. The values are
// chosen so that the mean is exact. A few frames without a location during
// sampling and the wait must read the last located position; a distance
// equal to the threshold is no move; the frame that ends sampling, although
// farther from the mean than the threshold, is no move either.
TEST_F(DriftTimeline, OnePressRunsTheWholeTest) {
    const Float3 rest = plus(kBase, Float3{k2m14, 0.0f, 0.0f});
    const auto input = [&](int frame) -> TestInput {
        if (frame == 0) return located(Float3{3.0f, 3.0f, 3.0f}, true);
        if (frame < 301) return located(Float3{static_cast<float>(frame), 1.0f, 2.0f});
        if (frame <= 601) {
            const int sample = frame - 301;
            if (sample >= 100 && sample <= 104) return lost();
            if (sample == 150) return located(plus(kBase, Float3{0.0f, k2m8, 0.0f}));
            if (sample == 299) return located(plus(kBase, Float3{0.0f, -k2m8, 0.0f}));
            if (sample == 300) return located(plus(kBase, Float3{301 * k2m14, 0.0f, 0.0f}));
            return located(kBase);
        }
        if (frame >= 650 && frame <= 652) return lost();
        if (frame < 700) return located(rest);
        if (frame == 700) return located(plus(rest, Float3{0.0f, 0.0f, k2m8}));
        return located(plus(rest, Float3{0.0f, 0.0f, k2m7}));
    };
    run(1100, input,
        {
            {0, {{kPlace}, kBlack, 1}},
            {300, {{kDelayOver}, kBlue}},
            {601, {results("0.003906", "0.003906"), kRed}},
            {701, {{}, kGreen}},
            {1001, {{kComplete}, kGrey}},
        });
    EXPECT_EQ(g_driftTest.moveThreshold, k2m8);
    EXPECT_TRUE(sameBits(g_driftTest.reference, rest)) << describe(g_driftTest.reference);
    EXPECT_FALSE(g_driftTest.running || g_driftTest.awaitingMove || g_driftTest.holding);
    EXPECT_EQ(g_driftTest.holdFrames, 0);
}

// Until the right controller is located for the first time the test reads
// the origin; the first location then counts as a move away from it.
TEST_F(DriftTimeline, BeforeAnyLocationTheControllerIsAtTheOrigin) {
    const auto input = [](int frame) -> TestInput {
        if (frame <= 620) return lost(frame == 0);
        if (frame == 621) return located(Float3{0.0f, 0.0f, 0.0005f});
        return located(Float3{0.0f, 0.0f, 0.001f});
    };
    run(700, input,
        {
            {0, {{kPlace}, kBlack, 1}},
            {300, {{kDelayOver}, kBlue}},
            {601, {results("0", "0.0005"), kRed}},
            {622, {{}, kGreen}},
        });
    EXPECT_TRUE(sameBits(g_driftTest.reference, Float3{0.0f, 0.0f, 0.0f}));
}

// The threshold is the drift, but never below half a millimetre.
TEST_F(DriftTimeline, ThresholdIsTheDriftWithAFloor) {
    struct Case {
        float deviation;
        const char* maximum;
        const char* threshold;
        float moveThreshold;
    };
    const Case cases[] = {
        {k2m12, "0.000244", "0.0005", 0.0005f},
        {0.00048828125f, "0.000488", "0.0005", 0.0005f},
        {0.0005f, "0.0005", "0.0005", 0.0005f},
        {k2m8, "0.003906", "0.003906", k2m8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maximum);
        g_driftTest = kDriftTestStart;
        const auto input = [&](int frame) -> TestInput {
            if (frame == 301 + 10) return located(Float3{0.0f, c.deviation, 0.0f});
            return located(Float3{0.0f, 0.0f, 0.0f}, frame == 0);
        };
        run(601, input,
            {
                {0, {{kPlace}, kBlack, 1}},
                {300, {{kDelayOver}, kBlue}},
                {601, {results(c.maximum, c.threshold), kRed}},
            });
        EXPECT_EQ(g_driftTest.moveThreshold, c.moveThreshold);
    }
}

// Sample 300 is left out of the maximum even when it is the farthest, and
// the maximum is measured from sample 0, not from the rest position (here
// exactly sample 0's, the mean pulled back by sample 300).
TEST_F(DriftTimeline, MaximumCoversSamplesZeroTo299FromSampleZero) {
    const auto input = [](int frame) -> TestInput {
        const int sample = frame - 301;
        if (sample == 0) return located(Float3{1.0f, 0.0f, 0.0f});
        if (sample == 300) return located(Float3{1.0f + 300 * k2m8, 0.0f, 0.0f});
        if (sample == 299) return located(Float3{1.0f - k2m7, 0.0f, 0.0f});
        return located(Float3{1.0f - k2m8, 0.0f, 0.0f}, frame == 0);
    };
    run(601, input,
        {
            {0, {{kPlace}, kBlack, 1}},
            {300, {{kDelayOver}, kBlue}},
            {601, {results("0.007812", "0.007812"), kRed}},
        });
    EXPECT_TRUE(sameBits(g_driftTest.reference, Float3{1.0f, 0.0f, 0.0f})) << describe(g_driftTest.reference);
}

// A press while sampling throws the recording away: a new delay, then 301
// fresh samples. The first recording's large deviation never shows.
TEST_F(DriftTimeline, PressDuringSamplingRestartsTheRecording) {
    const auto input = [](int frame) -> TestInput {
        if (frame == 311) return located(plus(kBase, Float3{0.0625f, 0.0f, 0.0f}));
        if (frame == 701 + 50) return located(plus(kBase, Float3{k2m8, 0.0f, 0.0f}));
        return located(kBase, frame == 0 || frame == 400);
    };
    run(1100, input,
        {
            {0, {{kPlace}, kBlack, 1}},
            {300, {{kDelayOver}, kBlue}},
            {400, {{kPlace}, kBlack, 1}},
            {700, {{kDelayOver}, kBlue}},
            {1001, {results("0.003906", "0.003906"), kRed}},
        });
}

// A press during the move wait starts a new measurement but leaves the wait
// alive with its old reference and threshold: the move turns the box green
// during the new delay, the delay's end turns it blue, the hold's end grey,
// and the new measurement's result red.
TEST_F(DriftTimeline, PressDuringTheMoveWaitKeepsTheWait) {
    const Float3 moved = plus(kBase, Float3{k2m7, 0.0f, 0.0f});
    const auto input = [&](int frame) -> TestInput {
        if (frame < 700) return located(kBase, frame == 0 || frame == 650);
        return located(moved);
    };
    run(1300, input,
        {
            {0, {{kPlace}, kBlack, 1}},
            {300, {{kDelayOver}, kBlue}},
            {601, {results("0", "0.0005"), kRed}},
            {650, {{kPlace}, kBlack, 1}},
            {700, {{}, kGreen}},
            {950, {{kDelayOver}, kBlue}},
            {1000, {{kComplete}, kGrey}},
            {1251, {results("0", "0.0005"), kRed}},
        });
    EXPECT_TRUE(g_driftTest.awaitingMove);
    EXPECT_TRUE(sameBits(g_driftTest.reference, moved));
}

// A measurement that ends while an earlier move's hold goes on: its frame
// still runs the move wait and counts the hold, so the hold ends on time.
TEST_F(DriftTimeline, SamplingEndsDuringAnEarlierHold) {
    const Float3 moved = plus(kBase, Float3{k2m7, 0.0f, 0.0f});
    const auto input = [&](int frame) -> TestInput {
        if (frame < 1000) return located(kBase, frame == 0 || frame == 602);
        return located(moved);
    };
    run(1400, input,
        {
            {0, {{kPlace}, kBlack, 1}},
            {300, {{kDelayOver}, kBlue}},
            {601, {results("0", "0.0005"), kRed}},
            {602, {{kPlace}, kBlack, 1}},
            {902, {{kDelayOver}, kBlue}},
            {1000, {{}, kGreen}},
            {1203, {results("0.007812", "0.007812"), kRed}},
            {1300, {{kComplete}, kGrey}},
        });
}

// A press in the very frame that would end the delay starts the delay over.
TEST_F(DriftTimeline, PressAtTheEndOfTheDelayStartsItAgain) {
    const auto input = [](int frame) { return located(kBase, frame == 0 || frame == 300); };
    run(600, input,
        {
            {0, {{kPlace}, kBlack, 1}},
            {300, {{kPlace}, kBlack, 1}},
            {600, {{kDelayOver}, kBlue}},
        });
}

TEST_F(TrackingTest, StartStateIsGreyIdleAndDelaying) {
    EXPECT_TRUE(sameBits(kDriftTestStart.sceneColour, kGrey));
    EXPECT_TRUE(kDriftTestStart.delaying);
    EXPECT_FALSE(kDriftTestStart.running || kDriftTestStart.awaitingMove || kDriftTestStart.holding);
    EXPECT_TRUE(sameBits(kDriftTestStart.lastRightPosition, Float3{0.0f, 0.0f, 0.0f}));
    // Frames without a press do nothing at all.
    for (int frame = 0; frame < 1000; ++frame) {
        EXPECT_TRUE(qmx_test::captureWrites([] { stepDriftTest(located(Float3{1.0f, 2.0f, 3.0f})); }).empty());
    }
    EXPECT_TRUE(takeCues().empty());
    EXPECT_TRUE(sameBits(g_driftTest.sceneColour, kGrey));
}

// ---- The space moving under the test (a recentre, a new room set-up) ----

// Display times: frame n at n periods of 11.1 ms.
int64_t frameTime(int frame) { return int64_t{frame} * 11111111; }

// One recentre: from `frame` on the runtime reports positions in a space
// whose origin lies at `origin` of the one before, turned about the vertical
// by a quarter or a half turn; the program reads the runtime's event before
// the step of frame `noted` (before `frame`: announced ahead; after it: read
// late). `event` overrides what the event tells the test.
struct Recentre {
    int frame;
    int noted;
    bool quarterTurn;
    Float3 origin;
    std::optional<SpaceChange> event = std::nullopt;
};

constexpr float kHalfOfRoot2 = 0.70710678f;

SpaceChange eventOf(const Recentre& r) {
    if (r.event) return *r.event;
    const Quaternion turn =
        r.quarterTurn ? Quaternion{0.0f, 0.0f, kHalfOfRoot2, kHalfOfRoot2} : Quaternion{0.0f, 0.0f, 1.0f, 0.0f};
    // Midway between the last frame in the old space and the first in the new.
    return SpaceChange{(frameTime(r.frame - 1) + frameTime(r.frame)) / 2, true, turn, r.origin};
}

// A room position as the runtime reports it after the recentres up to the
// frame: a quarter turn about +z takes the old x axis to the new -y.
Float3 reported(const std::vector<Recentre>& recentres, int frame, Float3 room) {
    Float3 p = room;
    for (const Recentre& r : recentres) {
        if (frame < r.frame) continue;
        const Float3 d = subtract(p, r.origin);
        p = r.quarterTurn ? Float3{d.y, -d.x, d.z} : Float3{-d.x, -d.y, d.z};
    }
    return p;
}

// The whole test in the room: a press, the drift of OnePressRunsTheWholeTest
// (2^-8, with a rest position of exactly kBase), the move at frame 700; the
// right controller unlocated in [lostFrom, lostTo).
Float3 roomAt(int frame) {
    const int sample = frame - 301;
    if (sample == 150) return plus(kBase, Float3{0.0f, k2m8, 0.0f});
    if (sample == 299) return plus(kBase, Float3{0.0f, -k2m8, 0.0f});
    if (frame >= 700) return plus(kBase, Float3{k2m7, 0.0f, 0.0f});
    return kBase;
}

class DriftSpaceChanges : public DriftTimeline {
protected:
    void runInMovingSpace(int last, const std::vector<Recentre>& recentres, const std::map<int, Expect>& expected,
                          int lostFrom = -1, int lostTo = -1) {
        const auto input = [&](int frame) -> TestInput {
            if (frame >= lostFrom && frame < lostTo) {
                TestInput in = lost(frame == 0);
                in.time = frameTime(frame);
                return in;
            }
            return TestInput{frame == 0, true, reported(recentres, frame, roomAt(frame)), frameTime(frame)};
        };
        const auto readEvents = [&](int frame) {
            for (const Recentre& r : recentres) {
                if (r.noted == frame) noteDriftTestSpaceChange(eventOf(r));
            }
        };
        run(last, input, expected, readEvents);
    }
};

const std::map<int, Expect> kWholeTest = {
    {0, {{kPlace}, kBlack, 1}}, {300, {{kDelayOver}, kBlue}}, {601, {results("0.003906", "0.003906"), kRed}},
    {700, {{}, kGreen}},        {1000, {{kComplete}, kGrey}},
};

// Whenever the space moves, the test carries what it holds into the new
// space from the change's time on: the drift, the threshold and the frame of
// the move are those of the room, as if nothing had moved.
struct CarryCase {
    const char* name;
    std::vector<Recentre> recentres;
    int lostFrom = -1, lostTo = -1;
};

const Float3 kAcrossTheRoom{0.5f, -0.25f, 0.0f};

const CarryCase kCarries[] = {
    {"a half turn in the delay, announced ahead", {{150, 148, false, kAcrossTheRoom}}},
    {"a quarter turn in the delay, read a frame late", {{150, 151, true, kAcrossTheRoom}}},
    {"a quarter turn at the first sample", {{301, 299, true, kAcrossTheRoom}}},
    {"a quarter turn in the recording, announced ahead", {{450, 440, true, kAcrossTheRoom}}},
    {"a half turn in the recording, read a frame late", {{450, 451, false, kAcrossTheRoom}}},
    {"a quarter turn at the last sample", {{601, 600, true, kAcrossTheRoom}}},
    {"a quarter turn in the move wait", {{650, 648, true, kAcrossTheRoom}}},
    {"a quarter turn in the move wait while the controller is unlocated", {{650, 645, true, kAcrossTheRoom}}, 640, 660},
    {"two turns in the move wait, both announced before the first",
     {{650, 640, true, kAcrossTheRoom}, {660, 641, true, Float3{-0.125f, 0.25f, 0.0f}}}},
    {"a quarter turn in the hold", {{800, 798, true, kAcrossTheRoom}}},
};

TEST_F(DriftSpaceChanges, WhatTheTestHoldsIsCarriedIntoTheNewSpace) {
    for (const CarryCase& c : kCarries) {
        SCOPED_TRACE(c.name);
        g_driftTest = kDriftTestStart;
        runInMovingSpace(1100, c.recentres, kWholeTest, c.lostFrom, c.lostTo);
        if (HasFailure()) return;
    }
}

const std::string kUnknownSpace = "\nThe play space was recentred by an unknown amount: the test starts again.";

// Where the runtime cannot say where the new space lies, a measurement or a
// move wait starts again from its first step, at the first frame in the new
// space, after one line; a finished detection (the hold) and an idle test
// are left alone.
struct UnknownCase {
    const char* name;
    std::vector<Recentre> recentres;
    std::map<int, Expect> expected;
};

SpaceChange unknownAt(int frame) {
    return SpaceChange{frameTime(frame) - 1, false, Quaternion{0.0f, 0.0f, 0.0f, 1.0f}, Float3{0.0f, 0.0f, 0.0f}};
}

const UnknownCase kUnknowns[] = {
    {"unknown in the recording: the test starts again",
     {{450, 448, true, kAcrossTheRoom, unknownAt(450)}},
     {{0, {{kPlace}, kBlack, 1}},
      {300, {{kDelayOver}, kBlue}},
      {450, {{kUnknownSpace, kPlace}, kBlack, 1}},
      {750, {{kDelayOver}, kBlue}},
      {1051, {results("0", "0.0005"), kRed}}}},
    {"unknown in the move wait: the test starts again",
     {{650, 648, true, kAcrossTheRoom, unknownAt(650)}},
     {{0, {{kPlace}, kBlack, 1}},
      {300, {{kDelayOver}, kBlue}},
      {601, {results("0.003906", "0.003906"), kRed}},
      {650, {{kUnknownSpace, kPlace}, kBlack, 1}},
      {950, {{kDelayOver}, kBlue}}}},
    {"a turn that is no rotation is as good as unknown",
     {{450, 448, true, kAcrossTheRoom,
       SpaceChange{frameTime(450) - 1, true, Quaternion{0.0f, 0.0f, 0.0f, 2.0f}, kAcrossTheRoom}}},
     {{0, {{kPlace}, kBlack, 1}},
      {300, {{kDelayOver}, kBlue}},
      {450, {{kUnknownSpace, kPlace}, kBlack, 1}},
      {750, {{kDelayOver}, kBlue}},
      {1051, {results("0", "0.0005"), kRed}}}},
    {"unknown in the hold: the detection stands", {{800, 798, true, kAcrossTheRoom, unknownAt(800)}}, kWholeTest},
    {"unknown after the test: nothing to start again",
     {{1050, 1048, true, kAcrossTheRoom, unknownAt(1050)}},
     kWholeTest},
    // Four changes announced and not yet in effect is all the test follows:
    // a fifth makes the space unknown from the earlier of the last two on.
    {"one change more than the test can follow",
     {{650, 640, true, kAcrossTheRoom},
      {651, 640, true, kAcrossTheRoom},
      {652, 640, true, kAcrossTheRoom},
      {653, 640, true, kAcrossTheRoom},
      {654, 640, true, kAcrossTheRoom}},
     {{0, {{kPlace}, kBlack, 1}},
      {300, {{kDelayOver}, kBlue}},
      {601, {results("0.003906", "0.003906"), kRed}},
      {653, {{kUnknownSpace, kPlace}, kBlack, 1}},
      {953, {{kDelayOver}, kBlue}}}},
};

TEST_F(DriftSpaceChanges, AnUnknownNewSpaceStartsTheTestAgain) {
    for (const UnknownCase& c : kUnknowns) {
        SCOPED_TRACE(c.name);
        g_driftTest = kDriftTestStart;
        runInMovingSpace(1100, c.recentres, c.expected);
        if (HasFailure()) return;
    }
}

}  // namespace
