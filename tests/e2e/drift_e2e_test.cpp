// The whole drift test, end to end: the program on simxr in fast mode, its
// console text and the colours the room took frame by frame, against what
// the scenario's controller positions give.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/driver_copies.h"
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
    // The first frame whose step of the test sees the press: the origin of
    // the test's timeline.
    int press = 20;
    // Where A really goes down, from `press`: before it when the press falls
    // in frames that are not shown, whose press counts at the next shown one.
    int pressedAt = 0;
    std::array<double, 3> rest{0.1, 1.6, -0.4};
    std::vector<Keyframe> path{
        {340, 0.0003, 0, 0},      {400, 0, 0.0008, -0.0002}, {500, -0.0005, 0, -0.0004},   {560, 0, 0, 0},
        {601, 0.0001, 0.0001, 0}, {620, 0.0005, 0.0001, 0},  {650, 0.0001, 0.0001, -0.05},
    };
    int moveFrame = 650;             // the path's 5 cm step
    std::vector<int> captures;       // frames from the press
    int lostFrom = -1, lostTo = -1;  // right controller untracked in [lostFrom, lostTo), from the press
    // Or "position_lost": the orientation still known; or "inferred": the
    // position valid but not tracked, running away from the path at
    // `inferredDrift` (mm/s) as a runtime's guess of an occluded controller.
    const char* lostKind = "lost";
    std::array<double, 3> inferredDrift{60, -30, 20};
    // Frames from the press in which the head is not tracked ("lost" or
    // "position_lost" in `headLostKind`), [headLostFrom, headLostTo): not
    // drawn, so the test waits. Empty for none.
    int headLostFrom = 0, headLostTo = 0;
    const char* headLostKind = "lost";
    int size = 128;  // the recommended image width and height per eye
    std::array<double, 3> left{-0.1, 1.6, -0.4};
    json probes = {{64, 64}};  // the middle of the view: the far wall of the room
    // The height of the space's origin in the stage: the head's start for the
    // local space (simxr subtracts it in floats, as worldAt does).
    float originHeight = 0;
    // Further scenario events, their frames counted from the press.
    std::vector<json> laterEvents;

    json toJson() const {
        json keyframes = json::array();
        for (const Keyframe& k : path) {
            keyframes.push_back({press + k.frame, rest[0] + k.x, rest[1] + k.y, rest[2] + k.z});
        }
        json events = {{{"frame", press + pressedAt}, {"press", kAButton}},
                       {{"frame", press + pressedAt + 10}, {"release", kAButton}}};
        if (lostFrom >= 0) {
            events.push_back({{"frame", press + lostFrom}, {"tracking", lostKind}, {"hand", "right"}});
            events.push_back({{"frame", press + lostTo}, {"tracking", "found"}, {"hand", "right"}});
        }
        if (headLostTo > headLostFrom) {
            events.push_back({{"frame", press + headLostFrom}, {"head_tracking", headLostKind}});
            events.push_back({{"frame", press + headLostTo}, {"head_tracking", "found"}});
        }
        for (json e : laterEvents) {
            e["frame"] = press + e["frame"].get<int>();
            events.push_back(e);
        }
        json capture = json::array();
        for (int f : captures) capture.push_back(press + f);
        return qmx_test::fastScenario({
            {"system", {{"recommended_width", size}, {"recommended_height", size}}},
            {"left", {{"position", left}}},
            {"right", {{"position", rest}, {"path", keyframes}, {"inferred_drift_mm_per_s", inferredDrift}}},
            {"events", events},
            {"probes", probes},
            {"capture", {{"frames", capture}}},
            {"stop_after_frames", press + moveFrame + kHoldFrames + 30 + unviewedAfterThePress()},
        });
    }

    // The scenario's right controller in the program's world frame (z up),
    // as floats, `frame` counted from the press.
    std::array<float, 3> worldAt(int frame) const {
        std::array<double, 3> p = rest;
        for (const Keyframe& k : path) {
            if (k.frame <= frame) p = {rest[0] + k.x, rest[1] + k.y, rest[2] + k.z};
        }
        const float x = static_cast<float>(p[0]), y = static_cast<float>(p[1]) - originHeight,
                    z = static_cast<float>(p[2]);
        return {x, -z, y};
    }
    bool trackedAt(int frame) const { return lostFrom < 0 || frame < lostFrom || frame >= lostTo; }
    bool viewedAt(int frame) const { return frame < headLostFrom || frame >= headLostTo; }
    int unviewedFrames() const { return headLostTo - headLostFrom; }
    int unviewedAfterThePress() const { return std::max(0, headLostTo - std::max(0, headLostFrom)); }
    // The test's step in a viewed frame: the viewed frames from the press before it.
    int stepAt(int frame) const { return frame - std::max(0, std::min(frame, headLostTo) - std::max(0, headLostFrom)); }
};

float distance(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::fabs(std::sqrt((dx * dx + dy * dy) + dz * dz));
}

// What the test must find: the drift, the threshold, and the first step
// (a viewed frame, from the press) at which the controller has left its rest
// position, the mean of the recorded samples.
struct Expected {
    float maximum = 0;
    float threshold = 0;
    int greenFrame = -1;
};

Expected expectedFrom(const DriftScenario& s) {
    // A frame without a location reads the last located position; a frame
    // without views is no step at all.
    std::vector<std::array<float, 3>> seen;
    std::array<float, 3> last{0, 0, 0};
    const int end = s.moveFrame + kHoldFrames + 1;
    for (int f = 0; static_cast<int>(seen.size()) <= end; ++f) {
        if (!s.viewedAt(f)) continue;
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

// The room's colour in a rendered frame, counted in steps from the press.
Colour roomAt(int frame, const Expected& e) {
    if (frame < 0) return Colour::grey;
    if (frame < kDelayFrames) return Colour::black;
    if (frame < kDelayFrames + kLastSample + 1) return Colour::blue;
    if (frame < e.greenFrame) return Colour::red;
    if (frame < e.greenFrame + kHoldFrames) return Colour::green;
    return Colour::grey;
}

void expectTimeline(const qmx_test::SessionRun& run, const DriftScenario& s, const Expected& e,
                    Stored stored = Stored::srgb) {
    int checked = 0, wrong = 0;
    for (const json& frame : run.frames) {
        const Colour seen = probeColour(frame, 0, stored);
        const int f = frame["frame"].get<int>() - s.press;
        if (!s.viewedAt(f)) {
            EXPECT_TRUE(frame["ended"].get<bool>() && frame["layers"].empty())
                << "frame " << f << " after the press has no views, yet: " << frame.dump();
            continue;
        }
        if (seen == Colour::none) continue;
        ++checked;
        const Colour want = roomAt(s.stepAt(f), e);
        if (seen != want && ++wrong <= 5) {
            ADD_FAILURE() << "frame " << f << " after the press: the room is " << colourName(seen) << ", expected "
                          << colourName(want);
        }
    }
    EXPECT_EQ(wrong, 0) << "frames with the wrong room colour";
    EXPECT_GE(checked, e.greenFrame + kHoldFrames) << "rendered frames in the log";
}

// The console of a whole test; `afterVulkan` and `afterViews` are the lines
// of the choices the program made from the runtime's answers.
std::string wholeTestConsole(const Expected& e, const std::string& afterVulkan = "",
                             const std::string& afterViews = "") {
    return kSimxrStart + afterVulkan + viewsText(128, 128) + afterViews + state("[1] Idle") + state("[2] Ready") +
           state("[3] Synchronized") + state("[4] Visible") + state("[5] Focused") +
           "\nOpenXR: Interaction Profile Changed" + "\nPlace the controllers on a static surface." +
           "\nDelay over. Measuring Drift" + "\nMax Delta from Initial Position: " + number(e.maximum) +
           "\nRequired Move: " + number(e.threshold) + "\n=== Test Complete. ===\n" + state("[4] Visible") +
           state("[3] Synchronized") + state("[6] Stopping") + state("[1] Idle") + state("[8] Exiting");
}

constexpr double kHeadHeight = 1.7;

// What a PC may differ in: the GPU the runtime names, the swapchain formats
// and reference spaces it offers. Each row runs the whole test; the choice's
// line comes where the program makes it.
struct PcCase {
    const char* name;
    json overrides;  // merged over the drift scenario
    int drivers;     // physical devices: copies of the tests' Vulkan driver (1: the driver itself)
    std::string afterVulkan;
    std::string afterViews;
    const char* space;  // the space the projection layers name
    Stored stored = Stored::srgb;
};
void PrintTo(const PcCase& c, std::ostream* os) { *os << c.name; }

const PcCase kPcCases[] = {
    {"EveryChoiceThePreferredOne", json::object(), 1, "", "", "stage"},
    {"TheRuntimesSecondGpu",
     {{"system", {{"physical_device_index", 1}}}},
     2,
     "\nOpenXR wants different gpu",
     "",
     "stage"},
    {"BgraWithoutRgbaSwapchains",
     {{"system", {{"swapchain_formats", {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_D32_SFLOAT}}}}},
     1,
     "",
     "\nOpenXR offers no R8G8B8A8_SRGB swapchain: using B8G8R8A8_SRGB",
     "stage"},
    {"FirstSrgbWithoutEitherSwapchain",
     {{"system", {{"swapchain_formats", {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_A8B8G8R8_SRGB_PACK32}}}}},
     1,
     "",
     "\nOpenXR offers neither R8G8B8A8_SRGB nor B8G8R8A8_SRGB swapchains: using A8B8G8R8_SRGB_PACK32",
     "stage"},
    // OpenXR reads UNORM images as linear: the room's colours go in as they are.
    {"UnormWithoutSrgbSwapchains",
     {{"system", {{"swapchain_formats", {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_D32_SFLOAT}}}}},
     1,
     "",
     "\nOpenXR offers no sRGB swapchain format: using R8G8B8A8_UNORM, colours written linear, without sRGB encoding",
     "stage",
     Stored::linear},
    {"BgraUnormAlone",
     {{"system", {{"swapchain_formats", {VK_FORMAT_B8G8R8A8_UNORM}}}}},
     1,
     "",
     "\nOpenXR offers no sRGB swapchain format: using B8G8R8A8_UNORM, colours written linear, without sRGB encoding",
     "stage",
     Stored::linear},
    {"LocalSpaceWithoutAStage",
     {{"system", {{"reference_spaces", {"view", "local"}}}}, {"head", {{"position", {0, kHeadHeight, 0}}}}},
     1,
     "",
     "\nOpenXR offers no stage space: using the local space",
     "local"},
};

class PcEndToEnd : public ::testing::TestWithParam<PcCase> {};

TEST_P(PcEndToEnd, WholeTestPrintsTheDriftAndTurnsTheRoomGreenAtTheMove) {
    const PcCase& c = GetParam();
    DriftScenario s;
    if (std::string(c.space) == "local") s.originHeight = static_cast<float>(kHeadHeight);
    const Expected e = expectedFrom(s);
    ASSERT_GT(e.maximum, kSmallestThreshold) << "the scenario's drift should set the threshold itself";
    ASSERT_EQ(e.greenFrame, s.moveFrame) << "the step below the threshold must not count";

    qmx_test::TempDir dir;
    std::vector<std::pair<std::string, std::string>> environment;
    if (c.drivers > 1) {
        const qmx_test::DriverCopies copies = qmx_test::copyDriver(dir, c.drivers);
        ASSERT_EQ(copies.failure, "");
        environment.emplace_back("VK_ICD_FILENAMES", copies.icdFilenames);
    }
    json scenario = s.toJson();
    scenario.merge_patch(c.overrides);
    const auto result =
        run({.scenario = scenario, .until = {"\n=== Test Complete. ===\n", "[8] Exiting"}, .environment = environment},
            dir);
    expectCleanRun(result);
    EXPECT_TRUE(consoleIs(result.console, wholeTestConsole(e, c.afterVulkan, c.afterViews)));
    expectTimeline(result, s, e, c.stored);
    for (const json& frame : result.frames) {
        for (const json& layer : frame["layers"]) ASSERT_EQ(layer["space"], c.space) << frame.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Choices, PcEndToEnd, ::testing::ValuesIn(kPcCases),
                         [](const ::testing::TestParamInfo<PcCase>& i) { return std::string(i.param.name); });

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

// How the right controller goes untracked: wholly, its position alone while
// the orientation is still known, or its position only guessed (inferred).
class DriftRightUntracked : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Kinds, DriftRightUntracked, ::testing::Values("lost", "position_lost", "inferred"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_P(DriftRightUntracked, RightControllerWhileSampledKeepsItsLastLocatedPosition) {
    // While untracked the scripted controller goes 3 cm away: a program that
    // read the unlocated pose would measure that as drift (and the runtime's
    // garbage position tens of metres away, or its drifting guess).
    DriftScenario s;
    s.lostFrom = 430;
    s.lostTo = 470;
    s.lostKind = GetParam();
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

TEST_P(DriftRightUntracked, RightControllerAwaitingTheMoveIsNotMovedByItsLoss) {
    // Untracked from 10 frames before the step below the threshold: the room
    // stays red until the real move, whatever the runtime answered meanwhile
    // (an inferred position runs 2 cm away in that time).
    DriftScenario s;
    s.lostFrom = 610;
    s.lostTo = 640;
    s.lostKind = GetParam();
    const Expected e = expectedFrom(s);
    ASSERT_EQ(e.greenFrame, s.moveFrame);
    qmx_test::TempDir dir;
    const auto result = run({.scenario = s.toJson(), .until = {"\n=== Test Complete. ===\n", "[8] Exiting"}}, dir);
    expectCleanRun(result);
    EXPECT_TRUE(consoleIs(result.console, wholeTestConsole(e)));
    expectTimeline(result, s, e);
    // Each untracked frame was located and answered as the kind says: no
    // position, or one valid but not tracked.
    const bool inferred = std::string(s.lostKind) == "inferred";
    int untracked = 0;
    for (const json& frame : result.frames) {
        const int f = frame["frame"].get<int>() - s.press;
        const json& right = frame["hands"]["right"];
        if (f >= s.lostFrom && f < s.lostTo && right["located"].get<bool>() &&
            right["position_valid"].get<bool>() == inferred && !right["position_tracked"].get<bool>()) {
            ++untracked;
        }
    }
    EXPECT_EQ(untracked, s.lostTo - s.lostFrom)
        << "frames the program located the right hand without a tracked position";
}

// How the headset goes unlocated: wholly, or its position alone while the
// orientation is still known.
class DriftUnlocated : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Kinds, DriftUnlocated, ::testing::Values("lost", "position_lost"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_P(DriftUnlocated, HeadsetUntrackedFramesHaveNoLayerAndTheTestWaitsForThem) {
    // The head lost for 40 frames while the right controller is sampled:
    // those frames are ended without a layer and are no step of the test, so
    // the blue phase and everything after come 40 frames later.
    DriftScenario s;
    s.headLostFrom = 350;
    s.headLostTo = 390;
    s.headLostKind = GetParam();
    const Expected e = expectedFrom(s);
    ASSERT_EQ(e.greenFrame, s.stepAt(s.moveFrame)) << "the move is still what turns the room green";
    qmx_test::TempDir dir;
    const auto result = run({.scenario = s.toJson(), .until = {"\n=== Test Complete. ===\n", "[8] Exiting"}}, dir);
    expectCleanRun(result);
    EXPECT_TRUE(consoleIs(result.console, wholeTestConsole(e)));
    expectTimeline(result, s, e);
    int asked = 0;
    for (const json& frame : result.frames) {
        const int f = frame["frame"].get<int>() - s.press;
        if (!s.viewedAt(f) && frame["should_render"].get<bool>() && frame["layers"].empty()) ++asked;
    }
    EXPECT_EQ(asked, s.unviewedFrames()) << "frames the runtime asked to render but that had no views";
}

TEST_P(DriftUnlocated, PressWhileTheHeadsetIsUntrackedCountsAtTheNextShownFrame) {
    // The head lost from frame 100 to 300, A pressed at 150 and released at
    // 160, all unseen: the actions are read in every frame, drawn or not, so
    // the press starts the test at frame 300, the first frame shown after it.
    DriftScenario s;
    s.press = 300;
    s.pressedAt = -150;
    s.headLostFrom = -200;
    s.headLostTo = 0;
    s.headLostKind = GetParam();
    const Expected e = expectedFrom(s);
    ASSERT_EQ(e.greenFrame, s.moveFrame);
    qmx_test::TempDir dir;
    const auto result = run({.scenario = s.toJson(), .until = {"\n=== Test Complete. ===\n", "[8] Exiting"}}, dir);
    expectCleanRun(result);
    EXPECT_TRUE(consoleIs(result.console, wholeTestConsole(e)));
    expectTimeline(result, s, e);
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
    // right one's sphere is in the left eye, probe 2 where it is in the
    // right eye (nearer the middle: that eye sits to the right).
    DriftScenario s;
    s.size = 256;
    s.rest = {0.15, 1.55, -0.45};
    s.left = {-0.15, 1.55, -0.45};
    s.probes = {{128, 128}, {179, 170}, {161, 170}};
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
        EXPECT_EQ(eyeColour(logged, "right", 2), Colour::black) << "the right controller's sphere, frame " << frame;
        if (want[i] != Colour::black) {
            // Each eye's probe of the sphere sees the room in the other eye.
            EXPECT_EQ(eyeColour(logged, "right", 1), want[i]) << "beside the sphere, right eye, frame " << frame;
            EXPECT_EQ(eyeColour(logged, "left", 2), want[i]) << "beside the sphere, left eye, frame " << frame;
        }
        for (const char* eye : {"left", "right"}) {
            const std::string png = result.directory + "/frame_" + std::to_string(frame) + "_" + eye + ".png";
            EXPECT_GT(qmx_test::readText(png).size(), 100u) << png;
        }
    }
}

// A recentre (or a new room set-up) moves the stage under the test: the
// controller's coordinates jump while it lies still. The program carries
// what it holds into the new space, so the jump alone never turns the room
// green and the real move still does at its frame. The recentre: 40 cm
// across the room and a 35 degree turn.
const json kRecentrePosition = {0.4, 0, -0.3};
const json kRecentreTurn = {0, 0.3007058, 0, 0.9537170};

json recentre(int frame, const char* space = "stage") {
    return {{"frame", frame}, {"recentre", space}, {"position", kRecentrePosition}, {"orientation", kRecentreTurn}};
}

// The number after `label` on the console, as printed.
double printedAfter(const std::string& console, const std::string& label) {
    const size_t at = console.find(label);
    return at == std::string::npos ? -1.0 : std::atof(console.c_str() + at + label.size());
}

struct RecentreCase {
    const char* name;
    std::vector<json> events;  // frames from the press
    json overrides;            // merged over the drift scenario
    float originHeight;        // of the space the program places the room in
    bool wholeTimeline;        // the room's colours as without the recentre, frame by frame
};
void PrintTo(const RecentreCase& c, std::ostream* os) { *os << c.name; }

const std::string kSpaceChangeLine = "\nOpenXR: Reference Space Change Pending";
constexpr double kHeadHeightOfLocal = 1.7;

const RecentreCase kRecentres[] = {
    // A second press while the first test awaits its move: a new delay runs,
    // and the first test's rest position is still what a move is measured
    // from.
    {"DuringTheDelayOfASecondPress",
     {{{"frame", 610}, {"press", kAButton}}, {{"frame", 615}, {"release", kAButton}}, recentre(630)},
     json::object(),
     0,
     false},
    {"DuringTheRecording", {recentre(450)}, json::object(), 0, true},
    // A runtime that announces the change only in the frame that is
    // already in the new space: the program reads it a frame late and still
    // carries each sample by the time it was taken.
    {"DuringTheRecordingAnnouncedInItsOwnFrame",
     {[] {
         json e = recentre(450);
         e["notice_frames"] = 0;
         return e;
     }()},
     json::object(),
     0,
     true},
    {"DuringTheMoveWait", {recentre(630)}, json::object(), 0, true},
    {"OfTheLocalSpaceWithoutAStage",
     {recentre(630, "local")},
     {{"system", {{"reference_spaces", {"view", "local"}}}}, {"head", {{"position", {0, kHeadHeightOfLocal, 0}}}}},
     static_cast<float>(kHeadHeightOfLocal),
     true},
};

class RecentreEndToEnd : public ::testing::TestWithParam<RecentreCase> {};

TEST_P(RecentreEndToEnd, NeverTurnsTheRoomGreenByItselfAndTheMoveStillDoes) {
    const RecentreCase& c = GetParam();
    DriftScenario s;
    s.originHeight = c.originHeight;
    s.laterEvents = c.events;
    const Expected e = expectedFrom(s);
    ASSERT_EQ(e.greenFrame, s.moveFrame);
    json scenario = s.toJson();
    scenario.merge_patch(c.overrides);
    qmx_test::TempDir dir;
    const auto result = run({.scenario = scenario, .until = {"\n=== Test Complete. ===\n", "[8] Exiting"}}, dir);
    expectCleanRun(result);
    int firstGreen = -1;
    for (const json& frame : result.frames) {
        if (probeColour(frame) != Colour::green) continue;
        firstGreen = frame["frame"].get<int>() - s.press;
        break;
    }
    EXPECT_EQ(firstGreen, s.moveFrame) << "the first frame with the room green, from the press";
    EXPECT_EQ(countOf(result.console, kSpaceChangeLine), 1u) << result.console;
    // The drift and the threshold are the controller's at rest, not the jump.
    const double printedDrift = printedAfter(result.console, "\nMax Delta from Initial Position: ");
    EXPECT_NEAR(printedDrift, e.maximum, 2e-6) << result.console;
    EXPECT_NEAR(printedAfter(result.console, "\nRequired Move: "), e.threshold, 2e-6) << result.console;
    if (c.wholeTimeline) expectTimeline(result, s, e);
}

INSTANTIATE_TEST_SUITE_P(Recentres, RecentreEndToEnd, ::testing::ValuesIn(kRecentres),
                         [](const ::testing::TestParamInfo<RecentreCase>& i) { return std::string(i.param.name); });

TEST(RecentreEndToEnd, WithoutItsPoseRestartsTheTestWithOneLine) {
    // The runtime cannot say where the new stage lies: nothing recorded can
    // be carried over, so the test starts again from its delay at the first
    // frame in the new space (with its cue), and the move comes after the
    // new recording.
    constexpr int kChange = 450, kMove = kChange + kDelayFrames + kLastSample + 60;
    DriftScenario s;
    s.path = {{kMove, 0.0001, 0.0001, -0.05}};
    s.moveFrame = kMove;
    json unknown = recentre(kChange);
    unknown["pose_valid"] = false;
    s.laterEvents = {unknown};
    qmx_test::TempDir dir;
    const auto result = run({.scenario = s.toJson(), .until = {"\n=== Test Complete. ===\n", "[8] Exiting"}}, dir);
    expectCleanRun(result);
    const std::string expected =
        kSimxrStart + viewsText(128, 128) + state("[1] Idle") + state("[2] Ready") + state("[3] Synchronized") +
        state("[4] Visible") + state("[5] Focused") + "\nOpenXR: Interaction Profile Changed" +
        "\nPlace the controllers on a static surface." + "\nDelay over. Measuring Drift" + kSpaceChangeLine +
        "\nThe play space was recentred by an unknown amount: the test starts again." +
        "\nPlace the controllers on a static surface." + "\nDelay over. Measuring Drift" +
        "\nMax Delta from Initial Position: " + number(0.0) + "\nRequired Move: " + number(kSmallestThreshold) +
        "\n=== Test Complete. ===\n" + state("[4] Visible") + state("[3] Synchronized") + state("[6] Stopping") +
        state("[1] Idle") + state("[8] Exiting");
    EXPECT_TRUE(consoleIs(result.console, expected));
    auto want = [&](int f) {
        if (f < 0) return Colour::grey;
        if (f < kDelayFrames) return Colour::black;
        if (f < kChange) return Colour::blue;
        if (f < kChange + kDelayFrames) return Colour::black;
        if (f <= kChange + kDelayFrames + kLastSample) return Colour::blue;
        if (f < kMove) return Colour::red;
        if (f < kMove + kHoldFrames) return Colour::green;
        return Colour::grey;
    };
    int wrong = 0, checked = 0;
    for (const json& frame : result.frames) {
        const Colour seen = probeColour(frame);
        if (seen == Colour::none) continue;
        ++checked;
        const int f = frame["frame"].get<int>() - s.press;
        if (seen != want(f) && ++wrong <= 5) {
            ADD_FAILURE() << "frame " << f << " after the press: the room is " << colourName(seen) << ", expected "
                          << colourName(want(f));
        }
    }
    EXPECT_EQ(wrong, 0) << "frames with the wrong room colour";
    EXPECT_GE(checked, kMove + kHoldFrames) << "rendered frames in the log";
}

}  // namespace
}  // namespace qmx_e2e
