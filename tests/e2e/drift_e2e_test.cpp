// The whole drift test, end to end: the program on simxr in fast mode, its
// console text and the colours the room took frame by frame, against what
// the scenario's controller positions give.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/xvfb.h"

namespace qmx_e2e {
namespace {

constexpr int kDelayFrames = 300;
constexpr int kLastSample = 300;
constexpr int kHoldFrames = 300;
constexpr float kSmallestThreshold = 0.0005f;

struct Keyframe {
    int frame;       // counted from the press
    double x, y, z;  // from the resting position
};

// The right controller's scripted way: still, small offsets while it is
// sampled (the drift), one step below the threshold, then a 5 cm move.
struct DriftScenario {
    int press = 20;
    std::array<double, 3> rest{0.1, 1.6, -0.4};
    std::vector<Keyframe> path{
        {340, 0.0003, 0, 0},      {400, 0, 0.0008, -0.0002}, {500, -0.0005, 0, -0.0004},   {560, 0, 0, 0},
        {601, 0.0001, 0.0001, 0}, {620, 0.0005, 0.0001, 0},  {650, 0.0001, 0.0001, -0.05},
    };
    int moveFrame = 650;             // the path's 5 cm step
    std::vector<int> captures;       // frames from the press
    int lostFrom = -1, lostTo = -1;  // right controller untracked in [lostFrom, lostTo), from the press
    int size = 128;                  // the recommended image width and height per eye
    std::array<double, 3> left{-0.1, 1.6, -0.4};
    json probes = {{64, 64}};  // the middle of the view: the far wall of the room

    json toJson() const {
        json keyframes = json::array();
        for (const Keyframe& k : path) {
            keyframes.push_back({press + k.frame, rest[0] + k.x, rest[1] + k.y, rest[2] + k.z});
        }
        json events = {{{"frame", press}, {"press", kAButton}}, {{"frame", press + 10}, {"release", kAButton}}};
        if (lostFrom >= 0) {
            events.push_back({{"frame", press + lostFrom}, {"tracking", "lost"}, {"hand", "right"}});
            events.push_back({{"frame", press + lostTo}, {"tracking", "found"}, {"hand", "right"}});
        }
        json capture = json::array();
        for (int f : captures) capture.push_back(press + f);
        return qmx_test::fastScenario({
            {"system", {{"recommended_width", size}, {"recommended_height", size}}},
            {"left", {{"position", left}}},
            {"right", {{"position", rest}, {"path", keyframes}}},
            {"events", events},
            {"probes", probes},
            {"capture", {{"frames", capture}}},
            {"stop_after_frames", press + moveFrame + kHoldFrames + 30},
        });
    }

    // The scenario's right controller in the program's world frame (z up),
    // as floats, `frame` counted from the press.
    std::array<float, 3> worldAt(int frame) const {
        std::array<double, 3> p = rest;
        for (const Keyframe& k : path) {
            if (k.frame <= frame) p = {rest[0] + k.x, rest[1] + k.y, rest[2] + k.z};
        }
        const float x = static_cast<float>(p[0]), y = static_cast<float>(p[1]), z = static_cast<float>(p[2]);
        return {x, -z, y};
    }
    bool trackedAt(int frame) const { return lostFrom < 0 || frame < lostFrom || frame >= lostTo; }
};

float distance(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::fabs(std::sqrt((dx * dx + dy * dy) + dz * dz));
}

// What the test must find: the drift, the threshold, and the first frame
// (from the press) at which the controller has left its rest position, the
// mean of the recorded samples.
struct Expected {
    float maximum = 0;
    float threshold = 0;
    int greenFrame = -1;
};

Expected expectedFrom(const DriftScenario& s) {
    // A frame without a location reads the last located position.
    std::vector<std::array<float, 3>> seen;
    std::array<float, 3> last{0, 0, 0};
    const int end = s.moveFrame + kHoldFrames + 1;
    for (int f = 0; f <= end; ++f) {
        if (s.trackedAt(f)) last = s.worldAt(f);
        seen.push_back(last);
    }
    const int firstSample = kDelayFrames + 1;
    Expected e;
    for (int i = 0; i < kLastSample; ++i) {
        const float d = distance(seen[firstSample], seen[firstSample + i]);
        if (d > e.maximum) e.maximum = d;
    }
    e.threshold = e.maximum < kSmallestThreshold ? kSmallestThreshold : e.maximum;
    std::array<float, 3> reference{0, 0, 0};
    for (int axis = 0; axis < 3; ++axis) {
        float sum = 0;
        for (int i = 0; i <= kLastSample; ++i) sum += seen[firstSample + i][axis];
        reference[axis] = sum / float{kLastSample + 1};
    }
    for (int f = firstSample + kLastSample + 1; f <= end; ++f) {
        if (distance(reference, seen[f]) > e.threshold) {
            e.greenFrame = f;
            break;
        }
    }
    return e;
}

// The room's colour in a rendered frame, counted from the press.
Colour roomAt(int frame, const Expected& e) {
    if (frame < 0) return Colour::grey;
    if (frame < kDelayFrames) return Colour::black;
    if (frame < kDelayFrames + kLastSample + 1) return Colour::blue;
    if (frame < e.greenFrame) return Colour::red;
    if (frame < e.greenFrame + kHoldFrames) return Colour::green;
    return Colour::grey;
}

void expectTimeline(const qmx_test::SessionRun& run, const DriftScenario& s, const Expected& e) {
    int checked = 0, wrong = 0;
    for (const json& frame : run.frames) {
        const Colour seen = probeColour(frame);
        if (seen == Colour::none) continue;
        const int f = frame["frame"].get<int>() - s.press;
        ++checked;
        if (seen != roomAt(f, e) && ++wrong <= 5) {
            ADD_FAILURE() << "frame " << f << " after the press: the room is " << colourName(seen) << ", expected "
                          << colourName(roomAt(f, e));
        }
    }
    EXPECT_EQ(wrong, 0) << "frames with the wrong room colour";
    EXPECT_GE(checked, e.greenFrame + kHoldFrames) << "rendered frames in the log";
}

const std::string kStart =
    "\nOpenXR API ver: 1.0.25"
    "\nRuntime: simxr, ver: 0.1.0"
    "\nSystem: simxr simulated headset"
    "\nSwapchain: 4096x4096, max layers: 16"
    "\nTracking: Orientation 1, Position 1"
    "\nVulkan API Min/Max: 1.0.0/1.3.0";

std::string viewsText(int width, int height) {
    std::string text;
    for (int j = 0; j < 2; ++j) {
        text += "\nConfig Views " + std::to_string(j) + "\nResolution,   rec/max: " + std::to_string(width) + "x" +
                std::to_string(height) + " / 4096x4096\nSample Count, rec/max: 1/4";
    }
    return text;
}

std::string state(const char* label) { return std::string("\nOpenXR Session State Change: ") + label; }

TEST(DriftEndToEnd, WholeTestPrintsTheDriftAndTurnsTheRoomGreenAtTheMove) {
    const DriftScenario s;
    const Expected e = expectedFrom(s);
    ASSERT_GT(e.maximum, kSmallestThreshold) << "the scenario's drift should set the threshold itself";
    ASSERT_EQ(e.greenFrame, s.moveFrame) << "the step below the threshold must not count";

    qmx_test::TempDir dir;
    const auto result = run({.scenario = s.toJson(), .until = {"\n=== Test Complete. ===\n", "[8] Exiting"}}, dir);
    expectCleanRun(result);
    const std::string expected =
        kStart + viewsText(128, 128) + state("[1] Idle") + state("[2] Ready") + state("[3] Synchronized") +
        state("[4] Visible") + state("[5] Focused") + "\nOpenXR: Interaction Profile Changed" +
        "\nPlace the controllers on a static surface." + "\nDelay over. Measuring Drift" +
        "\nMax Delta from Initial Position: " + number(e.maximum) + "\nRequired Move: " + number(e.threshold) +
        "\n=== Test Complete. ===\n" + state("[4] Visible") + state("[3] Synchronized") + state("[6] Stopping") +
        state("[1] Idle") + state("[8] Exiting");
    EXPECT_TRUE(consoleIs(result.console, expected));
    expectTimeline(result, s, e);
}

TEST(DriftEndToEnd, WholeTestAfterTheStartUpWindowOnAnXServer) {
    // The window goes before the session exists; its surface and swapchain
    // stay to the end.
    qmx_test::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display.empty()) << xvfb.failure;
    const DriftScenario s;
    const Expected e = expectedFrom(s);
    qmx_test::TempDir dir;
    const auto result =
        run({.scenario = s.toJson(), .until = {"\n=== Test Complete. ===\n"}, .display = xvfb.display}, dir);
    expectCleanRun(result);
    EXPECT_EQ(countOf(result.console, "\nNo display"), 0u) << result.console;
    EXPECT_EQ(countOf(result.console, "\nRequired Move: " + number(e.threshold)), 1u) << result.console;
    expectTimeline(result, s, e);
}

TEST(DriftEndToEnd, RightControllerLostWhileSampledKeepsItsLastLocatedPosition) {
    // While untracked the scripted controller goes 3 cm away: a program that
    // read the unlocated pose would measure that as drift.
    DriftScenario s;
    s.lostFrom = 430;
    s.lostTo = 470;
    s.path.insert(s.path.begin() + 2, Keyframe{435, 0.03, 0, 0});
    s.path.insert(s.path.begin() + 3, Keyframe{465, 0.0003, 0, 0});
    const Expected e = expectedFrom(s);
    DriftScenario tracked = s;
    tracked.lostFrom = -1;
    ASSERT_LT(e.maximum, expectedFrom(tracked).maximum) << "the loss must hide the jump";

    qmx_test::TempDir dir;
    const auto result =
        run({.scenario = s.toJson(), .until = {"\nRequired Move: "}, .settle = std::chrono::milliseconds(300)}, dir);
    expectCleanRun(result);
    EXPECT_NE(result.console.find("\nMax Delta from Initial Position: " + number(e.maximum) +
                                  "\nRequired Move: " + number(e.threshold)),
              std::string::npos)
        << result.console;
}

// A controller that lies still must never turn the room green, whatever its
// jitter: two noisy samples lie up to twice the threshold apart, so the move
// is measured from the mean of the recording. Seeds 1, 2 and 7 of the
// demonstration's 0.3 mm turned the room green at rest when it was measured
// from the last sample.
struct RestCase {
    const char* shape;
    double jitterMm;
    uint64_t seed;
};

void PrintTo(const RestCase& c, std::ostream* out) { *out << c.shape << " " << c.jitterMm << " mm, seed " << c.seed; }

class DriftAtRest : public ::testing::TestWithParam<RestCase> {};

TEST_P(DriftAtRest, NoGreenWhileTheControllerLiesStill) {
    constexpr int kPress = 20, kRestFrames = 900;
    const RestCase& c = GetParam();
    const json scenario = qmx_test::fastScenario({
        {"system", {{"recommended_width", 64}, {"recommended_height", 64}}},
        {"right", {{"jitter_mm", c.jitterMm}, {"jitter_shape", c.shape}, {"seed", c.seed}}},
        {"events", {{{"frame", kPress}, {"press", kAButton}}, {{"frame", kPress + 10}, {"release", kAButton}}}},
        {"probes", {{32, 32}}},
        {"stop_after_frames", kPress + kDelayFrames + kLastSample + 1 + kRestFrames},
    });
    qmx_test::TempDir dir;
    const auto result = run({.scenario = scenario, .until = {"[8] Exiting"}}, dir);
    expectCleanRun(result);
    EXPECT_EQ(countOf(result.console, "\nRequired Move: "), 1u) << result.console;
    EXPECT_EQ(countOf(result.console, "=== Test Complete. ==="), 0u) << result.console;
    int red = 0;
    for (const json& frame : result.frames) {
        const int f = frame["frame"].get<int>() - kPress;
        if (f <= kDelayFrames + kLastSample) continue;
        const Colour seen = probeColour(frame);
        if (seen == Colour::none) continue;
        ASSERT_EQ(seen, Colour::red) << "frame " << f << " after the press, the controller at rest";
        ++red;
    }
    EXPECT_GE(red, kRestFrames - 10) << "rendered frames after the results";
}

INSTANTIATE_TEST_SUITE_P(Jitter, DriftAtRest,
                         ::testing::Values(RestCase{"uniform", 0.3, 1}, RestCase{"uniform", 0.3, 2},
                                           RestCase{"uniform", 0.3, 7}, RestCase{"uniform", 0.1, 3},
                                           RestCase{"uniform", 1.0, 4}, RestCase{"bell", 0.1, 5},
                                           RestCase{"bell", 0.3, 6}, RestCase{"bell", 1.0, 8}),
                         [](const ::testing::TestParamInfo<RestCase>& row) {
                             return std::string(row.param.shape) + "_" +
                                    std::to_string(static_cast<int>(row.param.jitterMm * 10)) + "tenths_mm_seed" +
                                    std::to_string(row.param.seed);
                         });

TEST(DriftEndToEnd, CapturesShowTheRoomInEachColourAndTheControllers) {
    // Both controllers held up in front of the eyes; probe 1 is where the
    // right one's sphere is in the left eye.
    DriftScenario s;
    s.size = 256;
    s.rest = {0.15, 1.55, -0.45};
    s.left = {-0.15, 1.55, -0.45};
    s.probes = {{128, 128}, {177, 169}};
    s.captures = {-5, 100, 400, 620, 700};
    qmx_test::TempDir dir;
    const auto result = run({.scenario = s.toJson(), .until = {"\n=== Test Complete. ===\n"}}, dir);
    expectCleanRun(result);
    const Colour want[] = {Colour::grey, Colour::black, Colour::blue, Colour::red, Colour::green};
    for (size_t i = 0; i < s.captures.size(); ++i) {
        const int frame = s.press + s.captures[i];
        ASSERT_LT(static_cast<size_t>(frame), result.frames.size());
        const json& logged = result.frames[static_cast<size_t>(frame)];
        EXPECT_EQ(probeColour(logged), want[i]) << "frame " << frame;
        EXPECT_EQ(eyeColour(logged, "left", 1), Colour::black) << "the right controller's sphere, frame " << frame;
        for (const char* eye : {"left", "right"}) {
            const std::string png = result.directory + "/frame_" + std::to_string(frame) + "_" + eye + ".png";
            EXPECT_GT(qmx_test::readText(png).size(), 100u) << png;
        }
    }
}

}  // namespace
}  // namespace qmx_e2e
