// The report tool's figures against the scenario's model: recordings the
// layer made of the program on simxr, whose poses are known, and the
// committed example recordings edited the way real files go wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "tests/recorder/report_tool.h"
#include "tests/support/recording.h"
#include "tests/support/session_run.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The A button of the right controller. The scenarios press and release it to start the drift test
// the program runs.
constexpr const char* kAButton = "/user/hand/right/input/a/click";
// The frame the drift test scenarios press A in. Expected frames are written as offsets from it,
// so with 20 the sampling runs from frame 321 (20 + 301) to frame 621 (20 + 601).
constexpr int kPress = 20;
// The drift test's frames counted from the press: the delay, the first and
// the 301st sample.
constexpr int kFirstSample = 301, kLastSample = 601;
// simxr's "bell" jitter has the standard deviation of the uniform one:
// jitter_mm over the root of 3.
const double kSigmaMm = 0.3;
const double kBellJitterMm = kSigmaMm * std::sqrt(3.0);

// Ends in a slash, so callers append the bare name of an example.
std::string examples() { return std::string(QMX_SOURCE_DIR) + "/recorder/examples/"; }

// One finished session and the folder its recording went to. The folder lies inside the TempDir
// given to record(), so it has to be read, or moved elsewhere, while that directory lives.
struct Recorded {
    qmx_test::SessionRun run;
    std::string folder;
};

// Runs the program on simxr with the recorder layer in place until the console shows its exit
// line. It asserts nothing itself: each caller checks run.reached first, because a session that
// stopped early leaves no full recording to compare with. The folder name is fixed, so a second
// recording needs a TempDir of its own.
Recorded record(const qmx_test::TempDir& dir, const json& scenario, bool validation = true,
                std::chrono::seconds timeout = std::chrono::seconds(120)) {
    Recorded r;
    r.folder = dir.file("recording");
    // The validation flag goes in twice, once for the session and once into the recorder's
    // environment, so that both agree on it.
    r.run = qmx_test::runSession(
        qmx_test::programUnderTest(QMX_PROGRAM, SIMXR_MANIFEST, QMX_KEEP_LOADED),
        {.scenario = scenario,
         .until = {"[8] Exiting"},
         .timeout = timeout,
         .validation = validation,
         .environment = qmx_test::recorderEnvironment(QMX_RECORDER_LAYER_DIR, r.folder, validation)},
        dir);
    return r;
}

// Builds a scenario path from keys of frame, x, y and z in metres. The frame travels as a double
// to share the array and is cast back, so that the JSON holds 2045 and not 2045.0.
json pathOf(std::initializer_list<std::array<double, 4>> keys) {
    json path = json::array();
    for (const auto& k : keys) path.push_back({static_cast<int>(k[0]), k[1], k[2], k[3]});
    return path;
}

// The precision window of `stream` that is still and holds every frame in
// [from, to].
const json* stillWindow(const json& stream, int from, int to) {
    // The first window that matches wins. The pointer leads into `stream`, so it holds only as
    // long as the report's figures do; nullptr means that no still window covers the whole range.
    for (const json& w : stream["precision"]) {
        if (w["window"] == "still" && w["from_frame"].get<int>() <= from && w["to_frame"].get<int>() >= to) return &w;
    }
    return nullptr;
}

// Compares within a fraction of the model: 0.3 with 0.05 accepts 0.285 to 0.315. The model has to
// be above zero, since a model of 0 would leave no tolerance at all.
void expectNearRelative(const json& value, double model, double relative, const std::string& what) {
    // A figure the tool cannot give is a string such as "unavailable", and get<double>() would
    // throw on it. The assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(value.is_number()) << what << ": " << value.dump();
    EXPECT_NEAR(value.get<double>(), model, model * relative) << what;
}

// Each expected figure is worked out from the scenario's jitter and events, except for the right
// hand's loss, whose model counts the rows the layer really wrote. The left hand tests one long
// loss with an offset, the right hand many losses of a single frame.
TEST(RecorderReport, PrecisionLossAndOffsetAgreeWithTheScenarioModel) {
    // Left: bell jitter of sigma 0.3 mm, lost for 500 ms (45 frames at
    // 90 Hz), found 20 mm farther along x. Right: the same jitter, every
    // tenth frame lost.
    constexpr int kLost = 2000, kFound = 2045, kFrames = 4000;
    json events = json::array();
    std::set<int> rightLost;
    // Lost at f and found at f + 1 makes a gap of exactly one frame. The frames are 10, 20 and so
    // on up to 3980, and rightLost keeps them as the model for the counts below.
    for (int f = 10; f < kFrames - 10; f += 10) {
        events.push_back({{"frame", f}, {"tracking", "lost"}, {"hand", "right"}});
        events.push_back({{"frame", f + 1}, {"tracking", "found"}, {"hand", "right"}});
        rightLost.insert(f);
    }
    events.push_back({{"frame", kLost}, {"tracking", "lost"}, {"hand", "left"}});
    events.push_back({{"frame", kFound}, {"tracking", "found"}, {"hand", "left"}});
    // The left path has no "interpolate", so the hand stays on its first key and steps by 0.02 m
    // in frame 2045, the very frame it is found in. The 20 mm thus show up as the offset of the
    // gap and not as a move of a tracked hand.
    const json scenario = qmx_test::fastScenario({
        {"left",
         {{"jitter_mm", kBellJitterMm},
          {"jitter_shape", "bell"},
          {"seed", 41},
          {"path", pathOf({{0, -0.1, 1.6, -0.4}, {kFound, -0.08, 1.6, -0.4}})}}},
        {"right", {{"jitter_mm", kBellJitterMm}, {"jitter_shape", "bell"}, {"seed", 42}}},
        {"events", events},
        {"stop_after_frames", kFrames},
    });
    qmx_test::TempDir dir;
    // Without validation, as in the other long runs of this file.
    const Recorded r = record(dir, scenario, false);
    ASSERT_TRUE(r.run.reached) << r.run.why << "\n" << r.run.console << r.run.errors;
    const qmx_report::ReportRun report = qmx_report::runTool(dir, {r.folder, "--out", dir.file("out")});
    ASSERT_EQ(report.status, 0) << qmx_report::said(report);
    const json& left = report.figures["streams"]["left grip"];
    const json& right = report.figures["streams"]["right grip"];

    // Precision over the still spans before and after the loss.
    for (const auto& [from, to] : {std::pair{200, kLost - 200}, std::pair{kFound + 200, kFrames - 200}}) {
        SCOPED_TRACE("left, frames " + std::to_string(from) + " to " + std::to_string(to));
        const json* w = stillWindow(left, from, to);
        ASSERT_NE(w, nullptr) << left["precision"].dump(1);
        for (const char* axis : {"x", "y", "z"}) {
            expectNearRelative((*w)["position_sd_mm"][axis], kSigmaMm, 0.05, std::string("SD ") + axis);
            // RMS-S2S is taken over the differences of successive samples. Two independent samples
            // of sigma 0.3 mm differ with a sigma of 0.3 * root 2, about 0.424 mm.
            expectNearRelative((*w)["position_rms_s2s_mm"][axis], kSigmaMm * std::sqrt(2.0), 0.05,
                               std::string("RMS-S2S ") + axis);
        }
        // An exact zero can be asked for because the scenario gives no orientation jitter: every
        // sample has the same orientation.
        EXPECT_EQ((*w)["orientation_sd_deg"]["3d"], 0.0) << "the orientation does not move";
    }

    // The loss: one gap of 45 frames (500 ms) that leaves 20 mm.
    ASSERT_EQ(left["gaps"].size(), 1u) << left["gaps"].dump(1);
    const json& gap = left["gaps"][0];
    EXPECT_EQ(gap["kind"], "tracking lost");
    EXPECT_EQ(gap["from_frame"], kLost);
    // 2045 - 2000 = 45 frames, which at 90 Hz are the 500 ms checked next.
    EXPECT_EQ(gap["frames"], kFound - kLost);
    EXPECT_NEAR(gap["ms"].get<double>(), 500.0, 0.01);
    // The jitter on both sides of the gap keeps the offset from being exactly 20 mm, hence the
    // half millimetre of tolerance.
    EXPECT_NEAR(gap["offset_mm"]["3d"].get<double>(), 20.0, 0.5);
    EXPECT_NEAR(gap["offset_mm"]["x"].get<double>(), 20.0, 0.5);
    // A loss the runtime flags is reported as a gap. Events are for poses that contradict their
    // flags or are only inferred, and this scenario has none of those.
    EXPECT_EQ(left["events"].size(), 0u) << left["events"].dump(1);

    // Loss in % of locates, and the locate rate apart from it.
    const qmx_test::Recording rec = qmx_test::readRecording(r.folder);
    // The model for the loss is counted from the rows of the recording and not from the scenario's
    // 4000 frames, so it stays right if the recording holds a few frames more or fewer.
    size_t rows = 0, lost = 0;
    for (size_t i = 0; i < rec.poses.rows.size(); ++i) {
        if (rec.poses.at(i, "hand") != "right") continue;
        ++rows;
        if (rightLost.count(std::stoi(rec.poses.at(i, "frame")))) ++lost;
    }
    // Keeps the percentages meaningful: a nearly empty recording would otherwise be compared with
    // a model that rests on a handful of rows.
    ASSERT_GT(rows, 3000u);
    const double model = 100.0 * static_cast<double>(lost) / static_cast<double>(rows);
    EXPECT_NEAR(model, 10.0, 0.2) << "the scenario loses every tenth frame";
    // The tool divides the same two counts, so only rounding may differ. The wider tolerance above
    // is for the model against the nominal 10 %.
    EXPECT_NEAR(right["loss_percent"].get<double>(), model, 1e-9);
    EXPECT_NEAR(right["valid_percent"].get<double>(), 100.0 - model, 1e-9);
    EXPECT_NEAR(right["locate_rate_hz"].get<double>(), 90.0, 1e-6) << "every frame located, valid or not";
    // As many gaps as lost frames, each one frame long: neighbouring losses are not merged, even
    // though they are only ten frames apart.
    EXPECT_EQ(right["gaps"].size(), rightLost.size());
    for (const json& g : right["gaps"]) EXPECT_EQ(g["frames"], 1) << g.dump();
    EXPECT_EQ(right["events"].size(), 0u) << right["events"].dump(1);
    const json* w = stillWindow(right, 200, kFrames - 200);
    ASSERT_NE(w, nullptr) << "single lost frames do not end a still span: " << right["precision"].dump(1);
    expectNearRelative((*w)["position_sd_mm"]["x"], kSigmaMm, 0.05, "right SD x");
    // The still window runs across the lost frames and keeps count of them, so its own loss agrees
    // with that of the whole stream.
    EXPECT_NEAR((*w)["loss_percent"].get<double>(), 10.0, 0.2);
}

// The left hand is the control: with the same jitter but no creep, its interval has to include 0,
// while the right hand's has to include 1.0 mm/min.
TEST(RecorderReport, DriftOverHalfAnHourAgreesWithTheScenarioModel) {
    // 30 minutes at 20 Hz: the right controller creeps 30 mm along x (1.0
    // mm/min) under bell jitter of sigma 0.3 mm, the left one lies still.
    constexpr int kHz = 20, kMinutes = 30, kFrames = kHz * 60 * kMinutes;
    // "interpolate" turns the two keys into a steady creep: 0.13 - 0.1 = 0.03 m over 36000 frames,
    // or 30 mm in 30 minutes. Without it the hand would hold still and then step. The fixed seeds
    // make the noise repeat, so the narrow tolerances below do not depend on chance.
    const json scenario = qmx_test::fastScenario({
        {"refresh_hz", kHz},
        {"left", {{"jitter_mm", kBellJitterMm}, {"jitter_shape", "bell"}, {"seed", 52}}},
        {"right",
         {{"jitter_mm", kBellJitterMm},
          {"jitter_shape", "bell"},
          {"seed", 51},
          {"interpolate", true},
          {"path", pathOf({{0, 0.1, 1.6, -0.4}, {kFrames, 0.13, 1.6, -0.4}})}}},
        {"stop_after_frames", kFrames + 5},
    });
    qmx_test::TempDir dir;
    // 36000 frames take far longer to run than the other scenarios, hence a timeout above the
    // default of 120 seconds.
    const Recorded r = record(dir, scenario, false, std::chrono::seconds(280));
    ASSERT_TRUE(r.run.reached) << r.run.why << "\n" << r.run.console << r.run.errors;
    const qmx_report::ReportRun report = qmx_report::runTool(dir, {r.folder, "--out", dir.file("out")});
    ASSERT_EQ(report.status, 0) << qmx_report::said(report);
    for (const char* hand : {"left grip", "right grip"}) {
        SCOPED_TRACE(hand);
        const json& s = report.figures["streams"][hand];
        // A creep of 1 mm/min must not end the still span. If it were cut into pieces, there would
        // be several drift entries and none of them would cover the half hour.
        ASSERT_EQ(s["drift"].size(), 1u) << "one still span, the whole recording: " << s["precision"].dump(1);
        const json& d = s["drift"][0];
        EXPECT_GT(d["minutes"].get<double>(), kMinutes - 0.1);
        // The model along x, chosen by hand: 1.0 mm/min for the one that creeps, 0 for the one at
        // rest. The figures are in mm per minute throughout.
        const double slope = std::string(hand) == "right grip" ? 1.0 : 0.0;
        const json& ci = d["ci95_mm_per_min"];
        // The 95 % interval has to enclose the true slope: its lower end may not lie above the
        // slope, nor its upper end below it.
        EXPECT_LE(ci["x"][0].get<double>(), slope) << ci.dump();
        EXPECT_GE(ci["x"][1].get<double>(), slope) << ci.dump();
        EXPECT_NEAR(d["slope_mm_per_min"]["x"].get<double>(), slope, 0.05);
        for (const char* axis : {"y", "z"}) {
            EXPECT_NEAR(d["slope_mm_per_min"][axis].get<double>(), 0.0, 0.01) << axis << " " << ci.dump();
        }
        // The creep is all along x, so the slope in 3D is the one along x, 1.0 mm/min. The hand at
        // rest is judged by its axes alone.
        if (slope > 0) {
            EXPECT_NEAR(d["slope_mm_per_min"]["3d"].get<double>(), 1.0, 0.05);
            EXPECT_LE(ci["3d"][0].get<double>(), 1.0);
            EXPECT_GE(ci["3d"][1].get<double>(), 1.0);
        }
        // Without a limit on the width, an interval from minus to plus infinity would pass both
        // checks above.
        EXPECT_LT(ci["x"][1].get<double>() - ci["x"][0].get<double>(), 0.1) << "an interval that says something";
        // Minute by minute, the mean moves by the slope.
        ASSERT_EQ(d["minutes_blocks"].size(), static_cast<size_t>(kMinutes));
        // Blocks count from 0 and are measured against the first. For the creeping hand block 12
        // is expected at 12 * 1.0 = 12 mm, for the hand at rest each block at 0, both within 0.05
        // mm.
        for (const json& b : d["minutes_blocks"]) {
            EXPECT_NEAR(b["mean_from_first_minute_mm"]["x"].get<double>(), slope * b["minute"].get<double>(), 0.05)
                << b.dump();
        }
        // A clean recording: no gap, no jump, no event.
        EXPECT_EQ(s["gaps"].size(), 0u);
        EXPECT_EQ(s["jumps"].size(), 0u);
        EXPECT_EQ(s["events"].size(), 0u) << s["events"].dump(1);
        EXPECT_EQ(s["loss_percent"], 0.0);
    }
}

// The left hand is the control that must raise no event, gap or jump from jitter alone. The right
// hand checks that each fault is reported once, under its own kind and with its exact first and
// last frame.
TEST(RecorderReport, GaussianJitterAndEachFlagFaultAgreeWithTheScenarioModel) {
    // Left: gaussian jitter of 0.3 mm and 0.05 degrees per axis, nothing
    // else. Right: the same, frozen for 30 frames (flagged tracked), its
    // position only inferred for 30 and snapped to the origin for 5.
    constexpr int kFrames = 6000, kFrozen = 1000, kInferred = 2000, kSnap = 3000;
    // The gaussian shape takes its sigma directly, so 0.3 goes in without the root of 3 that the
    // bell shape needs.
    const json jitter = {{"jitter_mm", kSigmaMm}, {"orientation_jitter_deg", 0.05}, {"jitter_shape", "gaussian"}};
    json left = jitter, right = jitter;
    // Separate seeds, so that the two hands do not carry the same noise.
    left["seed"] = 61;
    right["seed"] = 62;
    json events = json::array();
    // Each entry holds the first faulty frame, the state and the frame tracking is found again in.
    // That last frame is already good, so a fault from 1000 until 1030 covers the frames 1000 to
    // 1029.
    for (const auto& [frame, state, until] :
         {std::tuple{kFrozen, "frozen", kFrozen + 30}, std::tuple{kInferred, "inferred", kInferred + 30},
          std::tuple{kSnap, "snap_to_origin", kSnap + 5}}) {
        events.push_back({{"frame", frame}, {"tracking", state}, {"hand", "right"}});
        events.push_back({{"frame", until}, {"tracking", "found"}, {"hand", "right"}});
    }
    const json scenario =
        qmx_test::fastScenario({{"left", left}, {"right", right}, {"events", events}, {"stop_after_frames", kFrames}});
    qmx_test::TempDir dir;
    const Recorded r = record(dir, scenario, false);
    ASSERT_TRUE(r.run.reached) << r.run.why << "\n" << r.run.console << r.run.errors;
    const qmx_report::ReportRun report = qmx_report::runTool(dir, {r.folder, "--out", dir.file("out")});
    ASSERT_EQ(report.status, 0) << qmx_report::said(report);

    const json& clean = report.figures["streams"]["left grip"];
    const json* w = stillWindow(clean, 200, kFrames - 200);
    ASSERT_NE(w, nullptr) << clean["precision"].dump(1);
    for (const char* axis : {"x", "y", "z"}) {
        SCOPED_TRACE(axis);
        expectNearRelative((*w)["position_sd_mm"][axis], kSigmaMm, 0.05, "position SD");
        expectNearRelative((*w)["position_rms_s2s_mm"][axis], kSigmaMm * std::sqrt(2.0), 0.05, "position RMS-S2S");
        // The sigma of the orientation is 0.05 degrees and the tolerance happens to be 0.05 as
        // well, a fraction: 0.0475 to 0.0525 degrees pass.
        expectNearRelative((*w)["orientation_sd_deg"][axis], 0.05, 0.05, "orientation SD");
        expectNearRelative((*w)["orientation_rms_s2s_deg"][axis], 0.05 * std::sqrt(2.0), 0.05, "orientation RMS-S2S");
    }
    EXPECT_EQ(clean["events"].size(), 0u) << clean["events"].dump(1);
    EXPECT_EQ(clean["gaps"].size(), 0u);
    EXPECT_EQ(clean["jumps"].size(), 0u);

    std::vector<std::string> seen;
    // Each event becomes one string, such as "snap to the origin 3000-3004", and the whole list is
    // compared at once. That also catches an event too many, one missing or a changed order.
    for (const json& e : report.figures["streams"]["right grip"]["events"]) {
        seen.push_back(e["kind"].get<std::string>() + " " + e["from_frame"].dump() + "-" + e["to_frame"].dump());
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "frozen while tracked " + std::to_string(kFrozen) + "-" + std::to_string(kFrozen + 29),
                  "position valid, not tracked " + std::to_string(kInferred) + "-" + std::to_string(kInferred + 29),
                  "snap to the origin " + std::to_string(kSnap) + "-" + std::to_string(kSnap + 4)}));
}

// Checks the figures that need no fixed reference. Both hands and the head get the same slide, so
// it cancels in the distance between the hands and in the head's frame, while it still shows in
// the stage itself.
TEST(RecorderReport, ReferenceFreeFiguresHoldOnAMovingStage) {
    // The stage slides 15 mm/s under everything (both hands and the head
    // drift alike), each hand with gaussian jitter of 0.3 mm: no hand lies
    // still in the stage, but their distance and each hand in the head's
    // frame do, but for a step of 5 mm of the right hand.
    constexpr int kFrames = 4000, kStep = 2000;
    // 900 mm/min are 15 mm/s, or about 0.17 mm per frame at 90 Hz. Over 4000 frames the hands
    // travel some 667 mm.
    const json slide = {900, 0, 0};  // mm/min
    json left = {{"jitter_mm", kSigmaMm}, {"jitter_shape", "gaussian"}, {"seed", 71}, {"drift_mm_per_min", slide}};
    // Copied after the drift was set, so the right hand slides exactly like the left. Only the
    // seed and the path differ.
    json right = left;
    right["seed"] = 72;
    right["path"] = pathOf({{0, 0.1, 1.6, -0.4}, {kStep, 0.105, 1.6, -0.4}});
    // The head slides without any jitter, so the change into its frame adds no noise and each hand
    // keeps its own sigma of 0.3 mm there.
    const json scenario = qmx_test::fastScenario(
        {{"left", left}, {"right", right}, {"head", {{"drift_mm_per_min", slide}}}, {"stop_after_frames", kFrames}});
    qmx_test::TempDir dir;
    const Recorded r = record(dir, scenario, false);
    ASSERT_TRUE(r.run.reached) << r.run.why << "\n" << r.run.console << r.run.errors;
    const qmx_report::ReportRun report = qmx_report::runTool(dir, {r.folder, "--out", dir.file("out")});
    ASSERT_EQ(report.status, 0) << qmx_report::said(report);
    for (const char* hand : {"left grip", "right grip"}) {
        // Windows of other kinds are allowed. What must not happen is that a hand sliding with the
        // stage is called still.
        for (const json& w : report.figures["streams"][hand]["precision"]) {
            EXPECT_NE(w["window"], "still") << hand << " is moving with the stage: " << w.dump();
        }
    }
    const json& distance = report.figures["reference_free"]["hand_distance"];
    std::vector<std::pair<int, int>> spans;
    for (const json& w : distance) {
        if (w["window"] != "still") continue;
        spans.push_back({w["from_frame"].get<int>(), w["to_frame"].get<int>()});
        // The hands lie apart along x: the distance takes the difference of
        // two independent x jitters.
        expectNearRelative(w["sd_mm"], kSigmaMm * std::sqrt(2.0), 0.05, "distance SD " + w.dump());
        // The distance has a sigma of 0.3 * root 2, and a difference of two successive distances
        // another factor of root 2: 0.3 * 2 = 0.6 mm. Jitter along y and z hardly counts, since it
        // lies across the 200 mm between the hands.
        expectNearRelative(w["rms_s2s_mm"], 2.0 * kSigmaMm, 0.05, "distance RMS-S2S " + w.dump());
    }
    ASSERT_EQ(spans.size(), 2u) << "the step parts two still spans: " << distance.dump(1);
    // The outer ends may give way by up to 100 frames, but the cut at the step is exact: 1999
    // closes the first span and 2000 opens the second.
    EXPECT_LT(spans[0].first, 100);
    EXPECT_EQ(spans[0].second, kStep - 1);
    EXPECT_EQ(spans[1].first, kStep);
    EXPECT_GT(spans[1].second, kFrames - 100);
    const json& free = report.figures["reference_free"];
    ASSERT_TRUE(fs::exists(r.folder + "/views.csv")) << "the layer records the head's views";
    // Checked before the lookup, because a const JSON object must not be indexed with a key it
    // does not hold.
    ASSERT_TRUE(free.contains("in_head_frame")) << free.dump();
    const json& inHead = free["in_head_frame"];
    for (const char* hand : {"left grip", "right grip"}) {
        SCOPED_TRACE(hand);
        ASSERT_TRUE(inHead.contains(hand)) << inHead.dump(1);
        const json* w = nullptr;
        for (const json& x : inHead[hand]) {
            // Asks for a window that covers the frames 200 to 1800, which lie before the step of
            // the right hand. The pointer leads into the report's figures and stays valid after
            // the loop.
            if (x["from_frame"] <= 200 && x["to_frame"] >= kStep - 200) w = &x;
        }
        ASSERT_NE(w, nullptr) << inHead[hand].dump(1);
        for (const char* axis : {"x", "y", "z"}) {
            expectNearRelative((*w)["position_sd_mm"][axis], kSigmaMm, 0.05, std::string("SD ") + axis);
        }
    }
}

// Three runs share one motion. The first measures lag and error, the second has the runtime keep
// no past poses, and the third uses real display times to check how far ahead the program locates.
TEST(RecorderReport, PredictionErrorAndLatencyAgreeWithTheScenarioModel) {
    // The runtime answers a future time with the pose 10 ms before it; the
    // right hand sweeps back and forth at 0.5 m/s (0.25 m in 45 frames at
    // 90 Hz), the left one lies still. Without history the late answers
    // have no position.
    constexpr int kLeg = 45, kFrames = 2000;
    json path = json::array({{0, 0.1, 1.6, -0.4}});
    // Each turn adds the end of one leg, with x going to 0.35 and back to 0.1 in turns. The first
    // key after frame 0 is at frame 145, so the first sweep takes 145 frames and is slower, about
    // 0.16 m/s. Each later leg takes 45 frames, or 0.5 s for 0.25 m. The last key is at frame
    // 2035, after which the hand rests.
    for (int f = 100, leg = 0; f < kFrames; f += kLeg, ++leg)
        path.push_back({f + kLeg, leg % 2 ? 0.1 : 0.35, 1.6, -0.4});
    struct Case {
        const char* name;
        json prediction;
        bool history;
        bool realTime;  // display times on the host's clock, so horizons mean something
    };
    for (const Case& c : {Case{"10 ms of lag", {{"lag_ms", 10}}, true, false},
                          Case{"no history", {{"lag_ms", 10}, {"history_ms", 0}}, false, false},
                          Case{"real time", {{"lag_ms", 10}}, true, true}}) {
        SCOPED_TRACE(c.name);
        // The real-time run paces its frames by the clock, so it makes do with 300 of them. The
        // others run 100 frames past kFrames to take in the last leg.
        json scenario = qmx_test::fastScenario({{"right", {{"path", path}, {"interpolate", true}}},
                                                {"prediction", c.prediction},
                                                {"stop_after_frames", c.realTime ? 300 : kFrames + 100}});
        if (c.realTime) scenario["pacing"] = "realtime";
        qmx_test::TempDir dir;
        // The session is set up here and not through record(), because the recorder needs one more
        // environment variable.
        std::vector<std::pair<std::string, std::string>> environment =
            qmx_test::recorderEnvironment(QMX_RECORDER_LAYER_DIR, dir.file("recording"), false);
        // Has the layer locate each pose a second time, later, and write the answer to columns of
        // its own. The check on late_px below makes sure that this took effect before any figure
        // is judged.
        environment.push_back({"QMX_RECORDER_PREDICTION", "1"});
        const auto run = qmx_test::runSession(
            qmx_test::programUnderTest(QMX_PROGRAM, SIMXR_MANIFEST, QMX_KEEP_LOADED),
            {.scenario = scenario, .until = {"[8] Exiting"}, .validation = false, .environment = environment}, dir);
        ASSERT_TRUE(run.reached) << run.why << "\n" << run.console << run.errors;
        const qmx_test::Recording rec = qmx_test::readRecording(dir.file("recording"));
        ASSERT_NE(std::find(rec.poses.columns.begin(), rec.poses.columns.end(), "late_px"), rec.poses.columns.end())
            << "the layer locates again later";
        const qmx_report::ReportRun report =
            qmx_report::runTool(dir, {dir.file("recording"), "--out", dir.file("out")});
        ASSERT_EQ(report.status, 0) << qmx_report::said(report);
        const json& right = report.figures["timing"]["right grip"];
        const json& left = report.figures["timing"]["left grip"];
        // Only the horizon is judged in this run; the lag and error models are left to the first
        // case.
        if (c.realTime) {
            // The program locates after its xrWaitFrame returned, which is
            // never earlier than one display period before the display time.
            const json& horizon = right["horizon_ms"];
            ASSERT_TRUE(horizon.is_object()) << right.dump(1);
            EXPECT_GT(horizon["count"].get<int>(), 200);
            // One display period at 90 Hz is 1000 / 90 = 11.11 ms. The small allowance on top is
            // for rounding.
            EXPECT_LE(horizon["max"].get<double>(), 1000.0 / 90 + 1e-3) << horizon.dump();
            continue;
        }
        if (!c.history) {
            // With no late position to compare with, both figures have to say so. A 0 here would
            // read as a perfect prediction.
            for (const json* t : {&right, &left}) {
                EXPECT_EQ((*t)["latency_ms"], "unavailable") << t->dump(1);
                EXPECT_EQ((*t)["error_mm"], "unavailable") << t->dump(1);
            }
            continue;
        }
        // 0.5 m/s for 10 ms: 5.0 mm behind, while the hand sweeps.
        const json* sweeping = nullptr;
        // Each bin includes its lower edge and leaves out its upper one. If 0.5 m/s falls on the
        // border of two bins, only the upper bin is taken.
        for (const json& b : right["error_by_speed"]) {
            if (b["speed_m_s"][0].get<double>() <= 0.5 && b["speed_m_s"][1].get<double>() > 0.5) sweeping = &b;
        }
        ASSERT_NE(sweeping, nullptr) << right.dump(1);
        // Nearly all frames from 145 on sweep at 0.5 m/s, so more than 1000 samples have to land
        // in this bin. A median over a few stray samples would prove little.
        EXPECT_GT((*sweeping)["count"].get<int>(), kFrames / 2);
        EXPECT_NEAR((*sweeping)["median_error_mm"].get<double>(), 5.0, 0.5);
        ASSERT_TRUE(right["latency_ms"].is_number()) << right.dump(1);
        EXPECT_NEAR(right["latency_ms"].get<double>(), 10.0, 1.0);
        // The runtime answers with the pose of 10 ms before, but for a hand that does not move
        // this is the same pose, so the error is exactly 0.
        EXPECT_EQ(left["error_mm"]["max"], 0.0) << "a still hand without jitter is answered exactly";
        EXPECT_EQ(left["latency_ms"], "unavailable") << "nothing moved to align";
    }
}

// The drift test as the program runs it, frame for frame, against a
// noise-free scenario whose figures follow from its path alone, and the
// program's own console and room.
TEST(RecorderReport, DriftTestFollowsTheProgramsRuleToTheFrame) {
    // The 301st sample lies 3 mm off: it is no part of the maximum (0, so
    // the threshold is the smallest, 0.5 mm), but part of the rest
    // position; the frame that takes it ends the sampling and cannot be the
    // green one, the next can. For 50 frames of the sampling the right
    // position is only inferred, running away at 0.1 m/s: the program reads
    // its last tracked one. The left hand loses its position for 100 frames
    // (the runtime's positions then are garbage) and snaps to the origin for
    // one frame.
    constexpr int kSampleEnd = kPress + kLastSample;
    // Frame 421, the 101st sample: the inferred stretch lies wholly inside the sampling, which
    // runs from 321 to 621.
    constexpr int kInferred = kPress + kFirstSample + 100;
    // Kept as numbers of their own, because both the path and the model of the mean further down
    // are built from them.
    const std::array<double, 3> left = {-0.1, 1.6, -0.4};
    // The hand has no position in the frames 100 to 199 and snaps to the origin in frame 400,
    // clear of each other so that each is reported by itself.
    constexpr int kPositionLost = 100, kPositionFound = 200, kSnap = 400, kFrames = 1000;
    // The right hand steps 3 mm in frame 621 and stays there, well past the 0.5 mm needed, so the
    // first frame that may turn green does. Had the inferred samples counted, 50 frames at 100
    // mm/s would have run up some 55 mm of delta. The left hand's keys at 400 and 401 put it on
    // the origin for that one frame only.
    const json scenario = qmx_test::fastScenario({
        {"right",
         {{"path", pathOf({{0, 0.1, 1.6, -0.4}, {kSampleEnd, 0.103, 1.6, -0.4}})},
          {"inferred_drift_mm_per_s", {100, 0, 0}}}},
        {"left",
         {{"path",
           pathOf({{0, left[0], left[1], left[2]}, {kSnap, 0, 0, 0}, {kSnap + 1, left[0], left[1], left[2]}})}}},
        {"events",
         {{{"frame", kPress}, {"press", kAButton}},
          {{"frame", kPress + 10}, {"release", kAButton}},
          {{"frame", kInferred}, {"tracking", "inferred"}, {"hand", "right"}},
          {{"frame", kInferred + 50}, {"tracking", "found"}, {"hand", "right"}},
          {{"frame", kPositionLost}, {"tracking", "position_lost"}, {"hand", "left"}},
          {{"frame", kPositionFound}, {"tracking", "found"}, {"hand", "left"}}}},
        {"probes", {{64, 64}}},
        {"stop_after_frames", kFrames},
    });
    qmx_test::TempDir dir;
    // Uses the default of record(), so this run has validation switched on.
    const Recorded r = record(dir, scenario);
    ASSERT_TRUE(r.run.reached) << r.run.why << "\n" << r.run.console << r.run.errors;
    const qmx_report::ReportRun report = qmx_report::runTool(dir, {r.folder, "--out", dir.file("out")});
    ASSERT_EQ(report.status, 0) << qmx_report::said(report);
    ASSERT_EQ(report.figures["drift_tests"].size(), 1u);
    const json& test = report.figures["drift_tests"][0];
    EXPECT_EQ(test["press_frame"], kPress);
    EXPECT_EQ(test["sampling_from_frame"], kPress + kFirstSample);
    EXPECT_EQ(test["sampling_to_frame"], kSampleEnd);
    EXPECT_EQ(test["max_delta_m"], 0.0) << "samples 0 to 299 lie on one point, the inferred ones left aside";
    // Compared as the text the program prints, in metres: 0.0005 is the smallest threshold of 0.5
    // mm.
    EXPECT_EQ(test["printed"], json({"Max Delta from Initial Position: 0", "Required Move: 0.0005"}));
    EXPECT_EQ(test["green_frame"], kSampleEnd + 1) << "the frame after the one that ends the sampling";
    EXPECT_EQ(test["green_before_move"], false);
    // The program agrees.
    EXPECT_EQ(json({qmx_test::consoleLine(r.run.console, "Max Delta from Initial Position: "),
                    qmx_test::consoleLine(r.run.console, "Required Move: ")}),
              test["printed"])
        << r.run.console;
    // The tool works out the green frame from the recorded poses; here the frames the program
    // really drew confirm it.
    EXPECT_EQ(qmx_test::firstGreenFrame(r.run.frames), kSampleEnd + 1);

    // The left hand's mean is its one position over the valid samples: the
    // snapped frame counts, the frames without a position do not.
    const qmx_test::Recording rec = qmx_test::readRecording(r.folder);
    size_t valid = 0;
    for (size_t i = 0; i < rec.poses.rows.size(); ++i) {
        const int frame = std::stoi(rec.poses.at(i, "frame"));
        // The loss is half open: frame 100 has no position any more, frame 200 has one again.
        if (rec.poses.at(i, "hand") == "left" && !(frame >= kPositionLost && frame < kPositionFound)) ++valid;
    }
    const json& stream = report.figures["streams"]["left grip"];
    EXPECT_EQ(stream["samples"], valid);
    const char* axes[] = {"x", "y", "z"};
    for (int a = 0; a < 3; ++a) {
        // All valid samples but one lie on the same point and the snapped one adds 0, so the mean
        // is the position times (n - 1) / n. With 900 valid samples, x = -100 mm gives -99.889 mm.
        // Leaving the snapped frame out would give -100, far outside the tolerance of 1e-4. The
        // cast to float follows the single precision of OpenXR poses.
        const double model = 1000.0 * static_cast<double>(static_cast<float>(left[a])) *
                             static_cast<double>(valid - 1) / static_cast<double>(valid);
        EXPECT_NEAR(stream["mean_mm"][axes[a]].get<double>(), model, 1e-4) << axes[a];
    }
    std::vector<std::string> kinds;
    for (const json& e : stream["events"]) kinds.push_back(e["kind"].get<std::string>() + " " + e["from_frame"].dump());
    // The 100 frames without a position are reported as a gap, so the snap is the only event.
    EXPECT_EQ(kinds, (std::vector<std::string>{"snap to the origin " + std::to_string(kSnap)}));
    ASSERT_EQ(stream["gaps"].size(), 1u) << stream["gaps"].dump(1);
    EXPECT_EQ(stream["gaps"][0]["from_frame"], kPositionLost);
    EXPECT_EQ(stream["gaps"][0]["frames"], kPositionFound - kPositionLost);
}

// The tool has to count the frames as the program does. Each case is checked against the
// scenario's own arithmetic, the program's console and the frames it drew.
TEST(RecorderReport, DriftTestLeavesOutTheFramesTheProgramDidNotDraw) {
    // The headset untracked for 50 frames: the program ends those frames
    // without a layer and its test waits for them. Lost during the
    // sampling, the sampling ends 50 frames later; lost over the press and
    // the release, the press counts in the first frame shown after it.
    struct Case {
        const char* name;
        // The first of the 50 frames without head tracking.
        int lostFrom;
        int pressFrame;  // the frame the test starts in
        int samplingTo;
    };
    // In the first case the frames 370 to 419 are lost, so the sampling ends at 20 + 601 + 50 =
    // 671. In the second the frames 15 to 64 are lost, which hides both the press in 20 and the
    // release in 30. The test then starts in frame 65 and ends its sampling in 666.
    const Case cases[] = {
        {"lost while sampling", kPress + 350, kPress, kPress + kLastSample + 50},
        {"lost over the press", kPress - 5, kPress + 45, kPress + 45 + kLastSample},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In frame order, as a scenario lists them.
        std::vector<json> events = {{{"frame", kPress}, {"press", kAButton}},
                                    {{"frame", kPress + 10}, {"release", kAButton}},
                                    {{"frame", c.lostFrom}, {"head_tracking", "lost"}},
                                    {{"frame", c.lostFrom + 50}, {"head_tracking", "found"}}};
        // Where the head's loss belongs depends on the case: from frame 370 it follows the press,
        // from frame 15 it comes before it.
        std::stable_sort(events.begin(), events.end(),
                         [](const json& x, const json& y) { return x["frame"].get<int>() < y["frame"].get<int>(); });
        // The jitter gives the maximum delta a value that depends on exactly which frames were
        // sampled, so a miscount by the tool would show in the printed figures. The move of 50 mm
        // along z in frame 1100 comes long after the sampling in both cases.
        const json scenario = qmx_test::fastScenario({
            {"right",
             {{"jitter_mm", 0.4}, {"seed", 5}, {"path", pathOf({{0, 0.1, 1.6, -0.4}, {1100, 0.1, 1.6, -0.45}})}}},
            {"events", events},
            {"probes", {{64, 64}}},
            {"stop_after_frames", 1200},
        });
        qmx_test::TempDir dir;
        const Recorded r = record(dir, scenario);
        ASSERT_TRUE(r.run.reached) << r.run.why << "\n" << r.run.console << r.run.errors;
        const qmx_test::Recording rec = qmx_test::readRecording(r.folder);
        // Checked first, so that a recording without this column fails by name and not as a
        // puzzling shift of 50 frames.
        ASSERT_NE(std::find(rec.frames.columns.begin(), rec.frames.columns.end(), "layers"), rec.frames.columns.end())
            << "the layer records the layers of each frame";
        const qmx_report::ReportRun report = qmx_report::runTool(dir, {r.folder, "--out", dir.file("out")});
        ASSERT_EQ(report.status, 0) << qmx_report::said(report);
        ASSERT_EQ(report.figures["drift_tests"].size(), 1u) << report.figures["drift_tests"].dump(1);
        const json& test = report.figures["drift_tests"][0];
        EXPECT_EQ(test["press_frame"], c.pressFrame);
        EXPECT_EQ(test["sampling_to_frame"], c.samplingTo) << "50 frames without a layer do not count";
        EXPECT_EQ(json({qmx_test::consoleLine(r.run.console, "Max Delta from Initial Position: "),
                        qmx_test::consoleLine(r.run.console, "Required Move: ")}),
                  test["printed"])
            << r.run.console;
        EXPECT_EQ(test["green_frame"], qmx_test::firstGreenFrame(r.run.frames));
        // The frame of the move itself. The line above shows that tool and program agree; this one
        // shows that they agree on the right frame.
        EXPECT_EQ(test["green_frame"], 1100);
    }
}

// The two runs differ in a single sample, so the expected differences follow from the two offsets,
// and every figure that does not depend on that sample has to compare as equal.
TEST(RecorderReport, ComparesThePrintedFiguresAndEveryStatisticAsBMinusA) {
    // Two noise-free runs whose 101st sample lies 0.8 mm and 16 mm off:
    // drift figures 20 times apart.
    const double offsets[] = {0.0008, 0.016};
    qmx_test::TempDir dir;
    std::string folders[2];
    for (int i = 0; i < 2; ++i) {
        // The first sample is taken in frame 321, so the 101st is in frame 421. The hand is off
        // its place for that one frame and back in the next, then moves 50 mm along z in frame
        // 900.
        const json scenario = qmx_test::fastScenario({
            {"right",
             {{"path", pathOf({{0, 0.1, 1.6, -0.4},
                               {kPress + kFirstSample + 100, 0.1 + offsets[i], 1.6, -0.4},
                               {kPress + kFirstSample + 101, 0.1, 1.6, -0.4},
                               {900, 0.1, 1.6, -0.45}})}}},
            {"events", {{{"frame", kPress}, {"press", kAButton}}, {{"frame", kPress + 10}, {"release", kAButton}}}},
            {"stop_after_frames", 950},
        });
        // record() uses the same folder name each time, so each run gets a directory of its own.
        // Its recording is moved into the shared one before this directory goes out of scope at
        // the end of the turn.
        qmx_test::TempDir own;
        Recorded r = record(own, scenario);
        ASSERT_TRUE(r.run.reached) << r.run.why << "\n" << r.run.console << r.run.errors;
        folders[i] = dir.file(std::string("run") + "AB"[i]);
        fs::rename(r.folder, folders[i]);
    }
    const qmx_report::ReportRun report =
        qmx_report::runTool(dir, {"--compare", folders[0], folders[1], "--out", dir.file("out"), "--json-compare"});
    ASSERT_EQ(report.status, 0) << qmx_report::said(report);
    const json& c = report.figures["compared"];
    ASSERT_EQ(c["drift_tests"].size(), 1u) << c.dump(1);
    const json& t = c["drift_tests"][0];
    for (int i = 0; i < 2; ++i) {
        // Next to the comparison, the figures hold each run's own report under "A" and "B", in the
        // order the folders were given.
        const json& run = report.figures[std::string(1, "AB"[i])]["drift_tests"][0];
        EXPECT_NEAR(run["max_delta_m"].get<double>(), offsets[i], 1e-6) << "AB"[i];
        EXPECT_EQ(run["green_frame"], 900);
    }
    // Each of the two figures may be off by 1e-6, so their difference may be off by twice that.
    EXPECT_NEAR(t["max_delta_m"]["B-A"].get<double>(), offsets[1] - offsets[0], 2e-6);
    EXPECT_NEAR(t["required_move_m"]["B-A"].get<double>(), offsets[1] - offsets[0], 2e-6);
    EXPECT_EQ(t["green_frame"]["B-A"], 0);
    EXPECT_NE(report.output.find("B - A +15.2000 mm"), std::string::npos) << report.output;
    const json& stream = c["streams"]["right grip"];
    // The farthest point is the move of 50 mm at the end. The outliers of 0.8 and 16 mm lie nearer
    // and do not show in this statistic.
    EXPECT_NEAR(stream["max_distance_from_first_sample_mm"]["B-A"].get<double>(), 0.0, 1e-3)
        << "both end 50 mm from their first sample";
    EXPECT_GT(stream.size(), 20u) << "every statistic is compared";
    EXPECT_TRUE(fs::is_regular_file(dir.file("out/compare.svg"))) << "both runs on one scale";
}

// ---- the committed examples, edited

struct Example {
    // A private copy of a committed example that a test may edit at will; the files in the source
    // tree stay as they are.
    std::string folder;
    explicit Example(const qmx_test::TempDir& dir, const std::string& name = "rest_and_move",
                     const std::string& as = "recording")
        : folder(dir.file(as)) {
        // Copies into a folder that does not exist yet. Two examples in one TempDir need different
        // names, because the copy throws on a file that is already there.
        fs::copy(examples() + name, folder, fs::copy_options::recursive);
    }
    // The header is lines[0], so line n of the file, as the tool's messages count it, is lines[n -
    // 1].
    std::vector<std::string> lines(const std::string& file) const {
        std::ifstream in(folder + "/" + file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Replaces the whole file and ends each line with a newline. Binary mode keeps the line ends
    // the same on every platform.
    void write(const std::string& file, const std::vector<std::string>& lines) const {
        std::ofstream out(folder + "/" + file, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines) out << line << "\n";
    }
};

// Plain splitting at commas, without any quoting. getline yields no cell after a final comma, so
// the empty last cell is added by hand: "a,b," gives three cells, and joined() restores the same
// line.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.push_back("");
    return cells;
}

std::string joined(const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cells[i];
    return out;
}

// The paths of everything below a folder, or an empty set if the folder does not exist. It holds
// names only, so comparing two of them shows files that were added or removed, not changed
// contents.
std::set<std::string> tree(const std::string& root) {
    std::set<std::string> names;
    if (!fs::exists(root)) return names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.insert(e.path().string());
    return names;
}

// Each case spoils one thing and lists what the message has to name, so that a user can find the
// spot from the one line alone.
TEST(RecorderReport, BadInputGetsOneLineNamingItAndExitStatusTwoAndNothingWritten) {
    struct Case {
        const char* name;
        // A plain function pointer, so the makers are lambdas without a capture and get all they
        // need from the directory.
        std::string (*make)(const qmx_test::TempDir&);  // the folder to report on
        std::vector<std::string> said;                  // in the one line
    };
    const Case cases[] = {
        {"NaN in a valid position",
         [](const qmx_test::TempDir& dir) {
             Example e(dir);
             auto lines = e.lines("poses.csv");
             auto cells = split(lines[99]);
             cells[7] = "nan";  // py of line 100
             lines[99] = joined(cells);
             e.write("poses.csv", lines);
             return e.folder;
         },
         {"poses.csv", "line 100", "py"}},
        {"text in a number's place",
         [](const qmx_test::TempDir& dir) {
             Example e(dir);
             auto lines = e.lines("frames.csv");
             auto cells = split(lines[49]);
             cells[4] = "12x";  // wait_blocked_ns of line 50
             lines[49] = joined(cells);
             e.write("frames.csv", lines);
             return e.folder;
         },
         {"frames.csv", "line 50", "wait_blocked_ns", "12x"}},
        {"a missing column",
         [](const qmx_test::TempDir& dir) {
             Example e(dir);
             auto lines = e.lines("poses.csv");
             // The header loses its last cell together with each row, so all rows still fit the
             // header and the missing column is the only thing wrong.
             for (std::string& line : lines) {
                 auto cells = split(line);
                 cells.pop_back();  // qw
                 line = joined(cells);
             }
             e.write("poses.csv", lines);
             return e.folder;
         },
         {"poses.csv", "qw"}},
        {"a folder without a recording",
         [](const qmx_test::TempDir& dir) {
             fs::create_directory(dir.file("empty"));
             return dir.file("empty");
         },
         {"empty", "recording.json"}},
        {"a folder that does not exist", [](const qmx_test::TempDir& dir) { return dir.file("nowhere"); }, {"nowhere"}},
        {"a folder whose name is not UTF-8",
         [](const qmx_test::TempDir& dir) { return Example(dir, "rest_and_move", "run\xff\xfe").folder; },
         {"run\\xff\\xfe", "UTF-8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmx_test::TempDir dir;
        const std::string folder = c.make(dir);
        // Taken after the case has built its folder, so whatever appears beyond this was written
        // by the run of the tool.
        const auto before = tree(dir.path);
        const qmx_report::ReportRun report = qmx_report::runTool(dir, {folder}, "report", false);
        EXPECT_EQ(report.status, 2) << qmx_report::said(report);
        std::set<std::string> after = tree(dir.path);
        // The captured output of the tool, kept by the test's own helper. It is taken out so that
        // only files from the tool itself can make a difference.
        for (const char* own : {"report.out", "report.err"}) after.erase(dir.file(own));
        EXPECT_EQ(after, before) << "the tool wrote something:\n" << qmx_report::said(report);
        // Exactly one line end: neither silence nor a longer report.
        EXPECT_EQ(std::count(report.errors.begin(), report.errors.end(), '\n'), 1) << qmx_report::said(report);
        for (const std::string& part : c.said) {
            EXPECT_NE(report.errors.find(part), std::string::npos) << part << "\n" << qmx_report::said(report);
        }
        // The word Python prints above an uncaught exception. It tells a handled error from a
        // crash.
        EXPECT_EQ(report.errors.find("Traceback"), std::string::npos) << report.errors;
    }
}

// One recording is reported on as it is, then again after edits that change its form but not its
// meaning. The figures of the right grip have to be equal to the last digit.
TEST(RecorderReport, RowsOutOfOrderAndOtherBaseSpacesLeaveTheFiguresAsTheyAre) {
    // rest_and_move: 90 Hz, the right controller moves 50 mm once, the left
    // one is lost for 15 frames.
    qmx_test::TempDir dir;
    const Example plain(dir, "rest_and_move", "plain");
    const qmx_report::ReportRun base = qmx_report::runTool(dir, {plain.folder, "--out", dir.file("a")}, "plain");
    ASSERT_EQ(base.status, 0) << qmx_report::said(base);
    const json& right = base.figures["streams"]["right grip"];
    EXPECT_NEAR(right["locate_rate_hz"].get<double>(), 90.0, 1e-6);
    // The one move of 50 mm. The jitter must not count as a jump, nor the 15 frames the left
    // controller is lost for.
    EXPECT_EQ(right["jumps"].size(), 1u) << right["jumps"].dump();
    ASSERT_TRUE(right["window_spread_mm"].is_object());
    // Uniform jitter of 0.4 mm spreads at most 0.4 * root 3 in 3D: the move
    // is no jitter.
    EXPECT_LT(right["window_spread_mm"]["max"].get<double>(), 0.4 * std::sqrt(3.0));

    struct Case {
        const char* name;
        // Edits the copy in place. A captureless lambda is enough, since the example carries its
        // folder.
        void (*edit)(const Example&);
        std::string stream;  // the name the right grip's figures go under
        bool warned;
    };
    const Case cases[] = {
        {"one row moved to the top",
         [](const Example& e) {
             auto lines = e.lines("poses.csv");
             const std::string moved = lines[1500];
             lines.erase(lines.begin() + 1500);
             lines.insert(lines.begin() + 1, moved);
             e.write("poses.csv", lines);
         },
         "right grip", true},
        {"the right grip also located in a second base space a metre away",
         [](const Example& e) {
             auto lines = e.lines("poses.csv");
             // The header gains a base column and each old row gets base 0. Only the rows of the
             // right hand are repeated under base 1, shifted by 1 m along x. A tool that mixed the
             // two would see the hand jump by a metre at every step.
             std::vector<std::string> out = {lines[0] + ",base"};
             for (size_t i = 1; i < lines.size(); ++i) {
                 out.push_back(lines[i] + ",0");
                 auto cells = split(lines[i]);
                 if (cells[2] != "right") continue;
                 cells[6] = std::to_string(std::stod(cells[6]) + 1.0);
                 out.push_back(joined(cells) + ",1");
             }
             e.write("poses.csv", out);
         },
         "right grip in STAGE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first letter of the name tells the cases apart: 'o' for the moved row, anything else
        // for the base spaces. A further case needs a folder name of its own, or the copy runs
        // into existing files.
        const Example e(dir, "rest_and_move", c.name[0] == 'o' ? "moved" : "bases");
        c.edit(e);
        // Gives the ids of the new base column their meaning: 0 is STAGE, 1 is LOCAL. The header
        // is parsed in full before the same file is opened for writing.
        if (c.stream != "right grip") {
            std::ifstream in(e.folder + "/recording.json");
            json header = json::parse(in);
            header["base_spaces"] = {{{"id", 0}, {"kind", "reference"}, {"type", "STAGE"}},
                                     {{"id", 1}, {"kind", "reference"}, {"type", "LOCAL"}}};
            std::ofstream(e.folder + "/recording.json") << header.dump(1);
        }
        const qmx_report::ReportRun edited = qmx_report::runTool(dir, {e.folder, "--out", e.folder + "/out"}, "edited");
        ASSERT_EQ(edited.status, 0) << qmx_report::said(edited);
        EXPECT_EQ(edited.figures["drift_tests"], base.figures["drift_tests"]);
        json mine = edited.figures["streams"][c.stream];
        ASSERT_TRUE(mine.is_object()) << edited.figures["streams"].dump(1).substr(0, 2000);
        // The whole object is compared, so each statistic, gap and window counts. Only the name of
        // the stream may differ: it gains "in STAGE" because the grip is now located in two
        // spaces.
        EXPECT_EQ(mine, right) << "the same figures as the plain recording";
        // The left grip was located in one space only, so it keeps its plain name.
        EXPECT_EQ(edited.figures["streams"]["left grip"], base.figures["streams"]["left grip"]);
        // A warning is expected for the moved row and must be absent for the second base space,
        // which is a legitimate recording.
        EXPECT_EQ(edited.output.find("warning") != std::string::npos, c.warned) << edited.output;
        if (c.warned) {
            EXPECT_NE(edited.output.find("line 2 "), std::string::npos) << edited.output;
        }
    }
}

// A recording that stops too early must not be read as a test that failed to detect the move, so
// the report has to tell the two apart.
TEST(RecorderReport, ARecordingCutBeforeAnyMoveSaysItEndsBeforeAnyDetection) {
    // rest_and_move moves at frame 700: cut at frame 690.
    qmx_test::TempDir dir;
    const Example e(dir);
    for (const char* file : {"poses.csv", "frames.csv"}) {
        auto lines = e.lines(file);
        std::vector<std::string> kept = {lines[0]};
        // The header is kept apart, because its first cell is a name and std::stoi would throw on
        // it. Both files have the frame number in their first column, so one rule cuts both at the
        // same frame.
        for (size_t i = 1; i < lines.size(); ++i) {
            if (std::stoi(split(lines[i])[0]) < 690) kept.push_back(lines[i]);
        }
        e.write(file, kept);
    }
    const qmx_report::ReportRun report = qmx_report::runTool(dir, {e.folder, "--out", dir.file("out")});
    ASSERT_EQ(report.status, 0) << qmx_report::said(report);
    const json& test = report.figures["drift_tests"][0];
    EXPECT_EQ(test["ends_before_detection"], true) << test.dump(1);
    // The key is left out altogether, so a reader of the figures has to test for it before using
    // it.
    EXPECT_FALSE(test.contains("green_frame"));
    EXPECT_NE(report.output.find("the recording ends before any move was detected"), std::string::npos)
        << report.output;
    // This wording would claim that the whole test was seen without a detection, which a recording
    // cut at frame 690 cannot show.
    EXPECT_EQ(report.output.find("never turns green"), std::string::npos) << report.output;
}

}  // namespace
