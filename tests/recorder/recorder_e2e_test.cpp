// The recording layer between the program and simxr, with the OpenXR core
// validation layer below it: what it wrote against what the scenario said
// and what simxr's frame log says the runtime reported.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/recorder/report_tool.h"
#include "tests/support/hello_xr.h"
#include "tests/support/recording.h"
#include "tests/support/session_run.h"

namespace {

using nlohmann::json;

// Runs an OpenXR program against simxr, mostly with the recording layer in between, and compares
// three accounts of each run: the scenario that drove it, simxr's log of frames and the files the
// layer left. Most tests follow one path: a scenario is built as JSON, recordedRun or runSession
// plays it in a fresh temporary folder, readRecording loads the tables, and the cells are matched
// with the log by frame number and hand. The report tests pass a recording on to the report tool
// and hold its figures against the program's console. The replay tests feed a recording back to
// simxr and expect the same console text and the same green frame.
constexpr const char* kAButton = "/user/hand/right/input/a/click";
constexpr const char* kTouch = "/interaction_profiles/oculus/touch_controller";
// Frame numbers of the shared scenario. The end of a span is exclusive: tracking lost at 100 and
// found at 110 leaves ten frames without it, 100 to 109. All of them must lie below kStopAfter, or
// the event never happens in a run.
constexpr int kPress = 20, kRelease = 30, kLostFrom = 100, kLostTo = 110, kStopAfter = 200;

qmx_test::ProgramUnderTest program() {
    return qmx_test::programUnderTest(QMX_PROGRAM, SIMXR_MANIFEST, QMX_KEEP_LOADED);
}

// A position in metres that holds from its frame until the next keyframe takes over; nothing is
// interpolated between two of them unless a scenario asks for it.
struct Keyframe {
    int frame;
    double x, y, z;
};
// Must start at frame 0 and stay sorted by frame, because rightAt takes the last entry that is not
// later than the frame asked for. The first step is only 0.3 mm, so a recording that rounded
// positions to millimetres would fail the comparison.
const std::vector<Keyframe> kRightPath = {{0, 0.1, 1.6, -0.4}, {50, 0.1003, 1.6, -0.4}, {120, 0.1, 1.6012, -0.45}};

// The right controller follows a held path; the left one jitters and is
// lost for a while.
json scenario() {
    json path = json::array();
    // Each keyframe becomes a flat array of frame, x, y and z, so scenario and rightAt share one
    // source and cannot drift apart.
    for (const Keyframe& k : kRightPath) path.push_back({k.frame, k.x, k.y, k.z});
    return qmx_test::fastScenario({
        {"left", {{"jitter_mm", 0.7}, {"seed", 11}}},
        {"right", {{"path", path}}},
        {"events",
         {{{"frame", kPress}, {"press", kAButton}},
          {{"frame", kRelease}, {"release", kAButton}},
          {{"frame", kLostFrom}, {"tracking", "lost"}, {"hand", "left"}},
          {{"frame", kLostTo}, {"tracking", "found"}, {"hand", "left"}}}},
        {"stop_after_frames", kStopAfter},
    });
}

// Later keyframes overwrite earlier ones, so the last one reached wins: frame 60 passes the
// entries for 0 and 50, stops short of 120 and gives 0.1003, 1.6, -0.4. The doubles are narrowed
// to float here because the tests compare with recorded floats for exact equality. A frame before
// the first keyframe would give zeros.
std::array<float, 3> rightAt(int frame) {
    std::array<float, 3> p{};
    for (const Keyframe& k : kRightPath) {
        if (k.frame <= frame) p = {static_cast<float>(k.x), static_cast<float>(k.y), static_cast<float>(k.z)};
    }
    return p;
}

// Keeps both sides of a comparison together: run has the console, the exit code and simxr's log,
// recording has what the layer wrote.
struct RecordedRun {
    qmx_test::SessionRun run;
    qmx_test::Recording recording;
};

// A Windows program under Wine (a launcher is set): it sees the host's / as
// its drive Z:, its loader parts lists of layers with ";" and finds them in
// the registry (where the harness wrote them).
bool underWine() {
    const char* launcher = std::getenv("QMX_E2E_LAUNCHER");
    // A launcher that is set but empty counts as none.
    return launcher != nullptr && launcher[0] != '\0';
}
// The path as the program must be told it: under Wine /tmp/a becomes Z:/tmp/a. The tests
// themselves read the files by the host's path, so only values passed to the program go through
// here.
std::string programPath(const std::string& path) { return underWine() ? "Z:" + path : path; }

// Plays the shared scenario once with the layer recording into the folder "recording" of dir. The
// entries of extra are added after the recorder's own environment, and changes is merged over the
// scenario, so a test states only what differs.
RecordedRun recordedRun(const qmx_test::TempDir& dir, std::vector<std::pair<std::string, std::string>> extra = {},
                        const json& changes = json::object()) {
    const std::string output = dir.file("recording");
    auto environment = qmx_test::recorderEnvironment(underWine() ? "" : QMX_RECORDER_LAYER_DIR, programPath(output),
                                                     true, underWine() ? ";" : ":");
    environment.insert(environment.end(), extra.begin(), extra.end());
    RecordedRun r;
    r.run = qmx_test::runSession(program(),
                                 {.scenario =
                                      [&] {
                                          json s = scenario();
                                          // The second argument merges nested objects instead of
                                          // replacing them: a change of left to a jitter_mm of 0
                                          // keeps its seed of 11. Arrays are replaced whole, so a
                                          // new path does not mix with kRightPath.
                                          s.update(changes, true);
                                          return s;
                                      }(),
                                  .until = {"[8] Exiting"},
                                  .environment = environment},
                                 dir);
    // Reads the top folder whatever the run did. When a recording was already there the new one
    // lies in instance_2, and this returns the older one again.
    r.recording = qmx_test::readRecording(output);
    return r;
}

// What each orderly run must show besides its own checks: it reached the awaited text, exited with
// 0, and neither the validation layer nor the leak check had anything to say. A failed ASSERT
// leaves only this function and the calling test goes on, so callers check for themselves what
// they read next.
void expectCleanRun(const qmx_test::SessionRun& run) {
    ASSERT_TRUE(run.reached) << run.why << "\nconsole:\n" << run.console << "\nstandard error:\n" << run.errors;
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_TRUE(run.xrLayerLoaded) << "the OpenXR core validation layer did not load:\n" << run.errors;
    EXPECT_EQ(run.xrMessages, "") << "OpenXR core validation layer";
    for (const std::string& leak : run.leaks) ADD_FAILURE() << "leak (the layer's or the program's):\n" << leak;
}

// Parses straight to float, without a detour through double, so that a number written with enough
// digits gives back the very same float. An empty cell reads as 0; a test that must tell empty
// from zero has to compare the text.
float cellFloat(const qmx_test::CsvTable& t, size_t row, const char* column) {
    return std::strtof(t.at(row, column).c_str(), nullptr);
}
// Wide enough for times in nanoseconds. As with cellFloat, an empty or unreadable cell gives 0.
long long cellInt(const qmx_test::CsvTable& t, size_t row, const char* column) {
    return std::strtoll(t.at(row, column).c_str(), nullptr, 10);
}

// The last recorded pose of each frame and hand, as the frame log keeps it.
std::map<std::pair<long long, std::string>, size_t> lastPoses(const qmx_test::CsvTable& poses) {
    std::map<std::pair<long long, std::string>, size_t> last;
    // A program may locate a hand more than once in a frame. Rows are visited in file order and a
    // later one overwrites the index, so if rows 4 and 7 both hold the left hand in frame 3, the
    // map keeps 7.
    for (size_t i = 0; i < poses.rows.size(); ++i) last[{cellInt(poses, i, "frame"), poses.at(i, "hand")}] = i;
    return last;
}

// One run serves all the checks below, which go through the recording table by table. Sizes are
// asserted before rows are indexed, and counters gathered in the loops are checked afterwards, so
// that a loop which skipped everything cannot pass.
TEST(RecorderLayer, RecordsPosesFramesStatesButtonsAndProfilesAsTheRuntimeReportedThem) {
    qmx_test::TempDir dir;
    const RecordedRun r = recordedRun(dir);
    expectCleanRun(r.run);
    const qmx_test::Recording& rec = r.recording;
    ASSERT_FALSE(rec.header.is_null()) << "no recording.json in " << dir.path;

    // The header: who ran on what, and every record written.
    EXPECT_EQ(rec.header["application"]["name"], "Brisvaloment");
    EXPECT_EQ(rec.header["runtime"]["name"], "simxr");
    EXPECT_EQ(rec.header["system"]["name"], "simxr simulated headset");
    EXPECT_EQ(rec.header["complete"], true);
    const std::pair<const char*, const qmx_test::CsvTable*> streams[] = {{"poses", &rec.poses},
                                                                         {"frames", &rec.frames},
                                                                         {"states", &rec.states},
                                                                         {"actions", &rec.actions},
                                                                         {"profiles", &rec.profiles}};
    for (const auto& [name, table] : streams) {
        // The header's count must match the rows in the file, and nothing may be dropped: the
        // comparisons below need a row for everything the runtime reported.
        EXPECT_EQ(rec.header["streams"][name]["records"], table->rows.size()) << name;
        EXPECT_EQ(rec.header["streams"][name]["dropped"], 0) << name;
    }

    // Frames: one row per frame of simxr's log, the same numbers and times.
    ASSERT_EQ(rec.frames.rows.size(), r.run.frames.size());
    for (size_t i = 0; i < r.run.frames.size(); ++i) {
        const json& logged = r.run.frames[i];
        SCOPED_TRACE("frame row " + std::to_string(i));
        EXPECT_EQ(cellInt(rec.frames, i, "frame"), logged["frame"].get<long long>());
        EXPECT_EQ(cellInt(rec.frames, i, "display_time_ns"), logged["display_time"].get<long long>());
        EXPECT_EQ(cellInt(rec.frames, i, "should_render"), logged["should_render"].get<bool>() ? 1 : 0);
        // Compared as text because cellInt would turn an empty cell into 0, which is XR_SUCCESS,
        // and a frame that never ended would then look like one that ended well.
        EXPECT_EQ(rec.frames.at(i, "end_result") == "0", logged["ended"].get<bool>());
        // The period is checked against the distance between two successive display times in the
        // log, so the first frame, having no predecessor, is left out.
        if (i > 0) {
            EXPECT_EQ(cellInt(rec.frames, i, "display_period_ns"),
                      logged["display_time"].get<long long>() - r.run.frames[i - 1]["display_time"].get<long long>());
        }
        EXPECT_GE(cellInt(rec.frames, i, "wait_blocked_ns"), 0);
        // The number of layers is handed over when a frame ends, so it is compared only for frames
        // that did.
        if (logged["ended"].get<bool>()) {
            EXPECT_EQ(cellInt(rec.frames, i, "layers"), static_cast<long long>(logged["layers"].size()));
        }
    }

    // Poses: every hand the runtime located, float for float; the right
    // one also equal to the scenario's path.
    const auto last = lastPoses(rec.poses);
    size_t located = 0, rightChecked = 0, lostSeen = 0;
    for (const json& logged : r.run.frames) {
        const long long frame = logged["frame"].get<long long>();
        for (const char* hand : {"left", "right"}) {
            const json& seen = logged["hands"][hand];
            const auto found = last.find({frame, hand});
            // Absence is checked as well: a hand the runtime did not locate in this frame must
            // have no row at all, rather than a row of zeros.
            if (!seen["located"].get<bool>()) {
                EXPECT_EQ(found, last.end()) << hand << " recorded in frame " << frame << " though not located";
                continue;
            }
            ++located;
            ASSERT_NE(found, last.end()) << hand << " located in frame " << frame << " but not recorded";
            const size_t row = found->second;
            SCOPED_TRACE(std::string(hand) + " in frame " + std::to_string(frame));
            EXPECT_EQ(rec.poses.at(row, "space"), "grip") << "bound to .../input/grip/pose";
            EXPECT_EQ(cellInt(rec.poses, row, "time_ns"), logged["display_time"].get<long long>());
            EXPECT_EQ(cellInt(rec.poses, row, "flags"), seen["flags"].get<long long>());
            // With no flag set neither position nor orientation is valid, so the numbers mean
            // nothing and are not compared. The row itself must still be there, and it is counted
            // as a frame without tracking.
            if (seen["flags"].get<int>() == 0) {
                ++lostSeen;
                continue;
            }
            const char* axes[] = {"px", "py", "pz"};
            const char* quaternion[] = {"qx", "qy", "qz", "qw"};
            for (int a = 0; a < 3; ++a) {
                // Exact equality on purpose: the recorder copies the runtime's float, and any loss
                // between memory, text and back is an error.
                EXPECT_EQ(cellFloat(rec.poses, row, axes[a]), seen["position"][a].get<float>()) << axes[a];
            }
            for (int a = 0; a < 4; ++a) {
                EXPECT_EQ(cellFloat(rec.poses, row, quaternion[a]), seen["orientation"][a].get<float>());
            }
            // The right hand has no jitter here, so its position is known from the scenario alone.
            // This catches an error that the log and the recording would share.
            if (std::string(hand) == "right") {
                const auto expected = rightAt(static_cast<int>(frame));
                for (int a = 0; a < 3; ++a) EXPECT_EQ(cellFloat(rec.poses, row, axes[a]), expected[a]) << axes[a];
                ++rightChecked;
            }
        }
    }
    // More than 100 of the 200 frames must have been compared with the path, so a run in which the
    // hand was hardly located does not pass unnoticed.
    EXPECT_GT(rightChecked, static_cast<size_t>(kStopAfter / 2));
    // Ten frames, 100 to 109. The right hand never loses tracking in this scenario, so the count
    // belongs to the left one.
    EXPECT_EQ(lostSeen, static_cast<size_t>(kLostTo - kLostFrom)) << "the left hand's frames without tracking";
    // Together with the lookups above this rules out extra rows: a recorded frame and hand that
    // the log does not have would make the map larger than the count.
    EXPECT_EQ(last.size(), located) << "one last pose per located hand and frame";

    // Every hand and head locate as simxr's log has it, all in the stage
    // space, each with its call time when the runtime converts the clock.
    const qmx_test::RowsAsLogged rows = qmx_test::expectRowsAsLogged(rec, r.run.frames);
    EXPECT_EQ(rows.poses, rec.poses.rows.size());
    EXPECT_EQ(rows.views, rec.views.rows.size());
    EXPECT_GT(rows.views, static_cast<size_t>(kStopAfter)) << "both eyes of most frames";
    if (rec.header["runtime"]["name"] == "simxr") {
        // simxr offers this platform's conversion; the program enables none.
        EXPECT_EQ(rec.header["clock"],
                  underWine() ? "XR_KHR_win32_convert_performance_counter_time" : "XR_KHR_convert_timespec_time");
        EXPECT_EQ(rec.header["clock_enabled_by"], "recorder");
    }
    // Without a clock conversion the header has null here and there are no call times to judge, so
    // the horizon is checked only when one was found.
    if (!rec.header["clock"].is_null()) {
        // The horizon (time asked less call time) as the runtime saw it.
        EXPECT_GE(rows.closePoseCalls, rows.poses * 9 / 10) << "call times within 0.1 ms of the runtime's";
        EXPECT_GE(rows.closeViewCalls, rows.views / 2 * 9 / 10) << "call times within 0.1 ms of the runtime's";
    }
    // The one space everything is located against, with an identity pose: no offset, and a
    // quaternion in the order x, y, z, w. Comparing the whole array also rules out a second base
    // space.
    const json stage = {{"id", 0},
                        {"kind", "reference"},
                        {"type", "STAGE"},
                        {"pose", {{"position", {0, 0, 0}}, {"orientation", {0, 0, 0, 1}}}}};
    EXPECT_EQ(rec.header["base_spaces"], json::array({stage}));

    // Session states, in the order the program polled them.
    std::vector<std::string> states;
    for (size_t i = 0; i < rec.states.rows.size(); ++i) states.push_back(rec.states.at(i, "state"));
    EXPECT_EQ(states, (std::vector<std::string>{"IDLE", "READY", "SYNCHRONIZED", "VISIBLE", "FOCUSED", "VISIBLE",
                                                "SYNCHRONIZED", "STOPPING", "IDLE", "EXITING"}));

    // The start button's changes, in the frames the program saw them.
    std::vector<std::string> changes;
    for (size_t i = 0; i < rec.actions.rows.size(); ++i) {
        if (rec.actions.at(i, "changed") == "1") {
            // Turned into text such as "start_test 1 at 20", so that one comparison of lists
            // covers the action, its value, the frame and the order.
            changes.push_back(rec.actions.at(i, "action") + " " + rec.actions.at(i, "state") + " at " +
                              rec.actions.at(i, "frame"));
        }
    }
    std::vector<std::string> logged;
    for (const json& frame : r.run.frames) {
        // A frame in which the program did not sync its actions has no entry to read, so it is
        // passed over.
        if (!frame["actions"].is_object() || !frame["actions"].contains("start_test")) continue;
        const json& a = frame["actions"]["start_test"];
        if (a.contains("changed") && a["changed"].get<bool>()) {
            logged.push_back(std::string("start_test ") + (a["state"].get<bool>() ? "1" : "0") + " at " +
                             std::to_string(frame["frame"].get<int>()));
        }
    }
    EXPECT_EQ(changes, logged);
    // One press and one release. Without this, two empty lists would count as equal.
    EXPECT_EQ(changes.size(), 2u);

    // The profile both hands got.
    ASSERT_EQ(rec.profiles.rows.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(rec.profiles.at(i, "profile"), kTouch);
    EXPECT_EQ(rec.profiles.at(0, "hand"), "left");
    EXPECT_EQ(rec.profiles.at(1, "hand"), "right");
}

// The expected 5.0 mm follow from the path: 5 m in 900 frames, which at 90 frames a second take 10
// s, make 0.5 m/s, and in 10 ms of lag the hand covers 5 mm. The run is still told to stop after
// kStopAfter frames, so the hand is moving until the end.
TEST(RecorderLayer, LateLocatesOfTheProgramGiveThePredictionErrorOfTheModel) {
    // simxr's predictor has 10 ms of lag; the right controller moves at
    // 0.5 m/s from frame 40 on, the left one rests. The program's locates of
    // each frame's display time are answered 5.0 mm and 0 mm from what the
    // same times are answered once they lie 50 ms in the past.
    constexpr int kMoveFrom = 40, kMoveTo = 940;
    qmx_test::TempDir dir;
    const RecordedRun r =
        recordedRun(dir, {{"QMX_RECORDER_PREDICTION", "1"}},
                    {{"prediction", {{"lag_ms", 10}}},
                     {"left", {{"jitter_mm", 0}}},
                     {"right",
                      {{"path", {{0, 0.1, 1.6, -0.4}, {kMoveFrom, 0.1, 1.6, -0.4}, {kMoveTo, 5.1, 1.6, -0.4}}},
                       {"interpolate", true}}}});
    expectCleanRun(r.run);
    const qmx_test::Recording& rec = r.recording;
    ASSERT_FALSE(rec.header.is_null()) << "no recording.json in " << dir.path;
    EXPECT_EQ(rec.header["prediction"], json({{"enabled", true}, {"delay_ms", 50}}));
    ASSERT_FALSE(rec.frames.rows.empty());
    const size_t last = rec.frames.rows.size() - 1;
    // The latest time whose late answer can be demanded, reckoned from the last frame. If that
    // frame is displayed at 2000000000 ns with a period of 11111111 ns, times up to 1938888889
    // must have been asked again, and later ones must not have been.
    const long long due =
        cellInt(rec.frames, last, "display_time_ns") - cellInt(rec.frames, last, "display_period_ns") - 50000000;
    // What simxr answered for a time once it lay in the past: answered for
    // that time itself.
    std::map<std::pair<std::string, long long>, json> lateAnswers;
    for (const json& frame : r.run.frames) {
        for (const json& l : frame["locates"]) {
            // A predicted answer carries another answered_time than the time asked for, so
            // equality picks out the locates made once the time had passed. Entries without a hand
            // belong to the head and have no row in the table of poses.
            if (l.contains("hand") && l["answered_time"] == l["time"]) {
                lateAnswers[{l["hand"].get<std::string>(), l["time"].get<long long>()}] = l;
            }
        }
    }
    size_t checked[2] = {0, 0};
    for (size_t i = 0; i < rec.poses.rows.size(); ++i) {
        SCOPED_TRACE("pose row " + std::to_string(i));
        const long long time = cellInt(rec.poses, i, "time_ns");
        // Checks both directions at once: a row that was due but has no late answer fails, and so
        // does a late answer that came too early.
        EXPECT_EQ(rec.poses.at(i, "late_result").empty(), time > due) << "a late locate once due, and only then";
        if (rec.poses.at(i, "late_result").empty()) continue;
        const std::string hand = rec.poses.at(i, "hand");
        const auto answer = lateAnswers.find({hand, time});
        ASSERT_NE(answer, lateAnswers.end()) << "simxr's log has no late locate of this time";
        EXPECT_EQ(cellInt(rec.poses, i, "late_flags"), answer->second["flags"].get<long long>());
        // 15 is all four OpenXR location flags, valid and tracked for both position and
        // orientation. The shared scenario still takes the left hand's tracking away for ten
        // frames, and those have no distance to measure.
        if (rec.poses.at(i, "flags") != "15" || rec.poses.at(i, "late_flags") != "15") continue;
        const char* axes[] = {"px", "py", "pz"};
        const char* lateAxes[] = {"late_px", "late_py", "late_pz"};
        double squared = 0;
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(cellFloat(rec.poses, i, lateAxes[a]), answer->second["position"][a].get<float>());
            const double d = cellFloat(rec.poses, i, lateAxes[a]) - cellFloat(rec.poses, i, axes[a]);
            squared += d * d;
        }
        const long long frame = cellInt(rec.poses, i, "frame");
        const bool moving = hand == "right";
        // Near the ends of the movement the lagging answer would come from where the hand still
        // rested, and the distance would be less than 5 mm. The lag of 10 ms is shorter than one
        // frame of about 11 ms, so a margin of two frames is enough: the first frame measured is
        // 42.
        if (moving && (frame < kMoveFrom + 2 || frame > kMoveTo - 2)) continue;
        // The root of the summed squares is in metres, hence the factor 1000; the tolerance is
        // 0.005 mm.
        EXPECT_NEAR(std::sqrt(squared) * 1000, moving ? 5.0 : 0.0, 0.005) << hand << ", mm";
        ++checked[moving ? 1 : 0];
    }
    // Rows can leave the loop at three places, so both hands must show that enough of them got
    // through to be measured.
    EXPECT_GT(checked[0], 50u) << "the resting hand's late answers";
    EXPECT_GT(checked[1], 50u) << "the moving hand's late answers";
}

// Both runs share one TempDir, so the second finds the output folder taken. The recording that
// recordedRun returns for it is the first one again, which is why instance_2 is read explicitly.
TEST(RecorderLayer, SecondRunIntoTheSameFolderRecordsBesideTheFirst) {
    qmx_test::TempDir dir;
    const RecordedRun first = recordedRun(dir);
    expectCleanRun(first.run);
    const RecordedRun second = recordedRun(dir);
    expectCleanRun(second.run);
    const qmx_test::Recording again = qmx_test::readRecording(dir.file("recording/instance_2"));
    ASSERT_FALSE(again.header.is_null()) << "no second recording in " << dir.file("recording/instance_2");
    for (const qmx_test::Recording* rec : {&first.recording, &again}) {
        EXPECT_EQ(rec->header["complete"], true);
        // The first run's length serves for both recordings because the same scenario stops the
        // program after the same number of frames.
        EXPECT_EQ(rec->frames.rows.size(), first.run.frames.size());
    }
    EXPECT_EQ(qmx_test::readRecording(dir.file("recording")).frames.rows.size(), first.recording.frames.rows.size())
        << "the first recording stays as it was";
}

// Sets the ring so small that it must overflow, then balances the books: what was written plus
// what was dropped has to equal what simxr answered. A locate lost without being counted would
// break the sum.
TEST(RecorderLayer, FullRingCountsWhatItDropsAndNeverHoldsTheApplicationBack) {
    qmx_test::TempDir dir;
    // Two slots, emptied every 5 s: far more locates come in between, however
    // slowly the machine runs the program.
    const RecordedRun r = recordedRun(dir, {{"QMX_RECORDER_RING_RECORDS", "2"}, {"QMX_RECORDER_FLUSH_MS", "5000"}});
    expectCleanRun(r.run);
    const qmx_test::Recording& rec = r.recording;
    ASSERT_FALSE(rec.header.is_null()) << "no recording.json in " << dir.path;
    long long located = 0;
    for (const json& frame : r.run.frames) {
        // The log has one entry for each hand and frame, so the sum below holds as long as the
        // program locates a hand once in a frame.
        for (const char* hand : {"left", "right"}) located += frame["hands"][hand]["located"].get<bool>() ? 1 : 0;
    }
    const json& poses = rec.header["streams"]["poses"];
    const json& frames = rec.header["streams"]["frames"];
    EXPECT_EQ(poses["ring"], 2);
    EXPECT_EQ(poses["records"], rec.poses.rows.size());
    EXPECT_EQ(poses["records"].get<long long>() + poses["dropped"].get<long long>(), located)
        << "every locate is either written or counted";
    EXPECT_EQ(frames["records"].get<long long>() + frames["dropped"].get<long long>(),
              static_cast<long long>(r.run.frames.size()));
    EXPECT_GT(poses["dropped"].get<long long>(), 0) << "two slots cannot hold " << located << " locates";
    EXPECT_GE(r.run.frames.size(), static_cast<size_t>(kStopAfter)) << "the program ran every frame all the same";
}

}  // namespace

namespace {

// Runs the report tool on a recording and returns its figures as JSON. The checks here do not end
// the test, and a tool that failed may give no usable figures, so callers assert is_object before
// they look anything up.
json runReport(const qmx_test::TempDir& dir, const std::string& recording) {
    const qmx_report::ReportRun report = qmx_report::runTool(dir, {recording, "--out", dir.file("report")});
    EXPECT_EQ(report.status, 0) << qmx_report::said(report);
    EXPECT_FALSE(report.figures.is_discarded()) << qmx_report::said(report);
    return report.figures;
}

TEST(RecorderReport, SaysWhatTheProgramPrintedAndWhenItsRoomTurnedGreen) {
    // The right controller jitters at rest, then moves 5 cm; in the second
    // case a one-frame spike of tracking comes first and turns the room
    // green before the hand moved.
    constexpr int kMove = kPress + 650;
    struct Case {
        const char* name;
        bool spike;
        int greenFrame;
    };
    for (const Case c : {Case{"move", false, kMove}, Case{"spike", true, kMove - 10}}) {
        SCOPED_TRACE(c.name);
        json path = {{0, 0.1, 1.6, -0.4}, {kMove, 0.1, 1.6, -0.45}};
        // The old path[1], the real move, is copied into the new list before the assignment
        // replaces path. The spike shifts x by 3 cm for a single frame, while the move changes z
        // by 5 cm.
        if (c.spike) path = {{0, 0.1, 1.6, -0.4}, {kMove - 10, 0.13, 1.6, -0.4}, {kMove - 9, 0.1, 1.6, -0.4}, path[1]};
        const json s = qmx_test::fastScenario({
            {"right", {{"jitter_mm", 0.4}, {"seed", 5}, {"path", path}}},
            {"left", {{"jitter_mm", 0.2}, {"seed", 6}}},
            {"events",
             {{{"frame", kPress}, {"press", kAButton}},
              {{"frame", kRelease}, {"release", kAButton}},
              {{"frame", kLostFrom}, {"tracking", "lost"}, {"hand", "left"}},
              {{"frame", kLostTo}, {"tracking", "found"}, {"hand", "left"}}}},
            {"probes", {{64, 64}}},
            {"stop_after_frames", kMove + 40},
        });
        qmx_test::TempDir dir;
        const std::string output = dir.file("recording");
        const auto run =
            qmx_test::runSession(program(),
                                 {.scenario = s,
                                  .until = {"[8] Exiting"},
                                  .environment = qmx_test::recorderEnvironment(QMX_RECORDER_LAYER_DIR, output, true)},
                                 dir);
        expectCleanRun(run);
        const json report = runReport(dir, output);
        ASSERT_TRUE(report.is_object());

        ASSERT_EQ(report["drift_tests"].size(), 1u) << report.dump(1);
        const json& test = report["drift_tests"][0];
        EXPECT_EQ(test["press_frame"], kPress);
        const std::string printed[] = {qmx_test::consoleLine(run.console, "Max Delta from Initial Position: "),
                                       qmx_test::consoleLine(run.console, "Required Move: ")};
        // Two empty strings could match a report that found nothing, so the program must really
        // have printed its figure.
        ASSERT_FALSE(printed[0].empty()) << run.console;
        EXPECT_EQ(test["printed"], json(printed)) << "the program printed them";
        // The scenario sets a probe because the green frame is read from simxr's log. The report
        // works it out from the recorded poses instead, so the two results are independent.
        const int programGreen = qmx_test::firstGreenFrame(run.frames);
        EXPECT_EQ(programGreen, c.greenFrame) << "the program's own room";
        EXPECT_EQ(test["green_frame"], programGreen);
        EXPECT_EQ(test["green_before_move"], c.spike);

        // The statistics: every located frame is a sample, the loss is one
        // gap, the move (and the spike) are jumps.
        const json& right = report["streams"]["right grip"];
        const json& left = report["streams"]["left grip"];
        EXPECT_EQ(left["gaps"].size(), 1u) << left.dump();
        EXPECT_EQ(left["gaps"][0]["from_frame"], kLostFrom);
        EXPECT_EQ(left["gaps"][0]["frames"], kLostTo - kLostFrom);
        EXPECT_EQ(right["gaps"].size(), 0u);
        // Three jumps with the spike: out at 660, back at 661 and the move at 670. Without it only
        // the move is left.
        EXPECT_EQ(right["jumps"].size(), c.spike ? 3u : 1u) << right["jumps"].dump();
        EXPECT_NEAR(right["locate_rate_hz"].get<double>(), 90.0, 1e-6) << "one locate per 90 Hz display period";
        EXPECT_EQ(right["valid_percent"].get<double>(), 100.0);
        // The path never changes y, so the spread on this axis is jitter alone, without the spike
        // or the move. Uniform values within 0.4 mm either side of a centre have a sigma of 0.4
        // divided by the root of 3, about 0.23 mm, which lies well between the two limits.
        EXPECT_LE(right["sigma_mm"]["y"].get<double>(), 0.4) << "uniform jitter of 0.4 mm has a smaller sigma";
        EXPECT_GT(right["sigma_mm"]["y"].get<double>(), 0.1);
    }
}

// Killed a second after the press, with no chance to write anything out: the
// files hold what the writer flushed, every row whole and as the runtime gave
// it. The press is one short row that no buffer fills up to, so it is there
// only because the writer flushes as it goes. (How much a crash loses is
// measured by bench/recorder_crash_loss.py.)
TEST(RecorderLayer, AKilledApplicationLeavesWhatWasFlushedWholeAndReadable) {
    qmx_test::TempDir dir;
    json s = scenario();
    // In fast mode the program would race through its frames; in real time the second of settling
    // below is a second of the program's own time too, long enough for a flush. The stop is erased
    // so that nothing but the signal ends the run.
    s["pacing"] = "realtime";
    s.erase("stop_after_frames");
    const std::string output = dir.file("recording");
    const auto run =
        qmx_test::runSession(program(),
                             {.scenario = s,
                              .until = {"[5] Focused", "\nPlace the controllers on a static surface."},
                              .settle = std::chrono::milliseconds(1000),
                              .environment = qmx_test::recorderEnvironment(QMX_RECORDER_LAYER_DIR, output, true),
                              .stopSignal = SIGKILL},
                             dir);
    // expectCleanRun does not fit here, as it demands an exit code of 0. A process killed by
    // signal 9 is reported as 137.
    ASSERT_TRUE(run.reached) << run.why << "\nconsole:\n" << run.console << "\nstandard error:\n" << run.errors;
    EXPECT_EQ(run.exitCode, 128 + SIGKILL);

    const qmx_test::Recording rec = qmx_test::readRecording(output);
    ASSERT_FALSE(rec.header.is_null()) << "no recording.json in " << output;
    // SIGKILL cannot be caught, so the layer had no chance to finish the header. That it is there
    // and says false means it was written while the program still ran.
    EXPECT_EQ(rec.header["complete"], false);
    bool pressed = false;
    for (size_t i = 0; i < rec.actions.rows.size(); ++i) {
        // The row with an empty subaction holds the action's state without regard to a particular
        // hand. Its frame must not be before the scripted press, so an earlier value cannot pass
        // for it.
        pressed = pressed || (rec.actions.at(i, "subaction").empty() && cellInt(rec.actions, i, "state") == 1 &&
                              cellInt(rec.actions, i, "frame") >= kPress);
    }
    EXPECT_TRUE(pressed) << "the press is not in actions.csv:\n" << qmx_test::readText(output + "/actions.csv");
    // Frames from 0, each the runtime's own, and none the runtime never ran.
    ASSERT_GT(rec.frames.rows.size(), static_cast<size_t>(kPress));
    // The recording may end before the log, as the last rows were not flushed yet, but never after
    // it; the loop below also relies on this when it indexes run.frames.
    ASSERT_LE(rec.frames.rows.size(), run.frames.size());
    for (size_t i = 0; i < rec.frames.rows.size(); ++i) {
        ASSERT_EQ(rec.frames.rows[i].size(), rec.frames.columns.size()) << "frame row " << i;
        // The frame number equals the row index, so a row missing from the middle would show at
        // once. What the kill costs may be missing only at the end.
        EXPECT_EQ(cellInt(rec.frames, i, "frame"), static_cast<long long>(i));
        EXPECT_EQ(cellInt(rec.frames, i, "display_time_ns"), run.frames[i]["display_time"].get<long long>());
    }
    for (size_t i = 0; i < rec.poses.rows.size(); ++i) {
        ASSERT_EQ(rec.poses.rows[i].size(), rec.poses.columns.size()) << "pose row " << i;
        ASSERT_LT(cellInt(rec.poses, i, "frame"), static_cast<long long>(run.frames.size()));
    }

    // A row the kill cut short (its last number without its last digits) is
    // left out by the report, not read as a sample.
    ASSERT_FALSE(rec.poses.rows.empty());
    const size_t complete = rec.poses.rows.size();
    {
        // Appended in binary so that the bytes arrive unchanged, and without a line end, as a row
        // broken off in the middle of writing would look. rec was read before, so its count does
        // not include it.
        std::ofstream poses(output + "/poses.csv", std::ios::app | std::ios::binary);
        poses << "999999,1,right,grip,0,15,0.1,1.6,-0.4,0,0,0,0.7";
    }
    const json report = runReport(dir, output);
    ASSERT_TRUE(report.is_object());
    long long locates = 0;
    // Each recorded pose belongs to one stream, so the locates of all streams add up to the rows
    // that were whole; had the cut row been read, the sum would be one higher.
    for (const auto& [stream, values] : report["streams"].items()) locates += values["locates"].get<long long>();
    EXPECT_EQ(locates, static_cast<long long>(complete)) << "the cut row counted as a locate";
    EXPECT_EQ(report["complete"], false);
}

}  // namespace

namespace {

// The console from the drift test's first message on.
std::string driftText(const std::string& console) {
    // The text starts at the line break before the message and stops short of the closing line.
    // Without the first message the result is empty. Without the closing line substr takes
    // everything to the end, because a length beyond the string is cut to fit.
    const size_t at = console.find("\nPlace the controllers");
    return at == std::string::npos ? "" : console.substr(at, console.find("\n=== Test Complete. ===\n", at) - at);
}

// No scenario is given for the first run, so simxr plays its built-in demonstration, and in real
// time, hence the long timeout. The second run gets its poses from the recording but its button
// from the events, and has no layer of its own.
TEST(RecorderReplay, RecordingOfTheDemonstrationReplayedGivesTheSameFigures) {
    // The built-in demonstration in real time, recorded; then simxr in fast
    // mode plays the recording back with the same button press.
    qmx_test::TempDir recordDir;
    const std::string recording = recordDir.file("recording");
    const auto demo =
        qmx_test::runSession(program(),
                             {.until = {"\n=== Test Complete. ===\n"},
                              .timeout = std::chrono::seconds(240),
                              .environment = qmx_test::recorderEnvironment(QMX_RECORDER_LAYER_DIR, recording, true)},
                             recordDir);
    expectCleanRun(demo);
    const std::string expected = driftText(demo.console);
    // Makes sure that there is something to compare: two empty texts would be equal as well.
    ASSERT_NE(expected.find("\nRequired Move: "), std::string::npos) << demo.console;

    qmx_test::TempDir replayDir;
    // The replay is given the button as events, and their frames decide which poses the program
    // measures. A press at another frame would take in other samples and print other figures.
    const json press = {{{"frame", 180}, {"press", kAButton}}, {{"frame", 198}, {"release", kAButton}}};
    const auto replayed =
        qmx_test::runSession(program(),
                             {.scenario = qmx_test::fastScenario({{"replay", {{"recording", recording}}},
                                                                  {"events", press},
                                                                  {"probes", {{64, 64}}},
                                                                  {"stop_after_frames", 1600}}),
                              .until = {"\n=== Test Complete. ===\n"}},
                             replayDir);
    expectCleanRun(replayed);
    EXPECT_EQ(driftText(replayed.console), expected) << "the replay's console:\n" << replayed.console;
    const int green = qmx_test::firstGreenFrame(replayed.frames);
    // This also shows that the replay keeps the recording's frame numbers, since a shift by one
    // frame would move the green frame with it.
    EXPECT_EQ(green, 1231) << "the demonstration's right controller moves in frame 1231";
}

}  // namespace

namespace {

// Uses a program that is not this project's own, ended in four ways. The first case plays a fixed
// number of frames to the end of the session; the others send a signal in the middle of it, after
// which the recording must still be closed properly and the program must still die of that signal.
TEST(RecorderLayer, RecordsHelloXrToTheEndOfItsSessionAndUpToAnEndingSignal) {
    if (!qmx_test::helloXrInstalled()) GTEST_SKIP() << qmx_test::kHelloXr << " is not installed (libopenxr-utils)";
    if (QMX_SANITIZED) GTEST_SKIP() << "the layer built with the sanitizers cannot load into hello_xr, built without";
    struct Case {
        const char* name;
        int signal;  // sent while it runs, which it leaves to their default; 0: the runtime ends the session
    };
    const Case cases[] = {{"session ends", 0}, {"ctrl+c", SIGINT}, {"terminated", SIGTERM}, {"hung up", SIGHUP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool interrupt = c.signal != 0;
        qmx_test::TempDir dir;
        qmx_test::HelloXr hello(dir, SIMXR_MANIFEST);
        // hello_xr quits as soon as a read of its standard input returns, so the test cannot go on
        // without the FIFO that stands in for a keyboard.
        ASSERT_GE(hello.writer, 0) << "no FIFO for hello_xr's standard input";
        json s = qmx_test::fastScenario({{"left", {{"jitter_mm", 0.5}, {"seed", 2}}}});
        if (interrupt) {
            // Real time, so that the frames after the signal are few.
            s["pacing"] = "realtime";
        } else {
            s["stop_after_frames"] = 150;
        }
        const std::string output = dir.file("recording");
        // The signal cases wait until the session has focus and then let it run for 1.5 s, so that
        // there are frames to record. The other case waits for the session's own end and gives the
        // program 2 s to leave; SIGINT is only what runSession is given to stop it with.
        const auto run =
            qmx_test::runSession(hello.program,
                                 {.scenario = s,
                                  .until = {interrupt ? "->XR_SESSION_STATE_FOCUSED" : "->XR_SESSION_STATE_EXITING"},
                                  .settle = std::chrono::milliseconds(interrupt ? 1500 : 2000),
                                  .validation = true,
                                  .environment = qmx_test::recorderEnvironment(QMX_RECORDER_LAYER_DIR, output, true),
                                  .stopSignal = interrupt ? c.signal : SIGINT},
                                 dir);
        ASSERT_TRUE(run.reached) << run.why << "\n" << run.console << run.errors;
        EXPECT_TRUE(run.xrLayerLoaded) << run.errors;
        EXPECT_EQ(run.xrMessages, "");
        // Ended by the signal as it would have been without the layer.
        EXPECT_EQ(run.exitCode, interrupt ? 128 + c.signal : 0) << run.console << run.errors;

        const qmx_test::Recording rec = qmx_test::readRecording(output);
        ASSERT_FALSE(rec.header.is_null()) << "no recording.json in " << output;
        // Unlike after SIGKILL, the recording is complete even when a signal ended the program,
        // since these three leave the layer time to close its files.
        EXPECT_EQ(rec.header["complete"], true);
        EXPECT_EQ(rec.header["streams"]["frames"]["records"], rec.frames.rows.size());
        EXPECT_EQ(rec.header["streams"]["poses"]["records"], rec.poses.rows.size());
        // Frames: contiguous from 0, each the runtime's own; after a signal
        // the runtime may have run a few more that the recording left out.
        ASSERT_FALSE(rec.frames.rows.empty());
        // Asserted rather than expected, because the loops below use the recording's row numbers
        // as indices into the log.
        ASSERT_LE(rec.frames.rows.size(), run.frames.size());
        if (!interrupt) {
            EXPECT_EQ(rec.frames.rows.size(), run.frames.size());
        }
        for (size_t i = 0; i < rec.frames.rows.size(); ++i) {
            EXPECT_EQ(cellInt(rec.frames, i, "frame"), static_cast<long long>(i));
            EXPECT_EQ(cellInt(rec.frames, i, "display_time_ns"), run.frames[i]["display_time"].get<long long>());
        }
        // Poses: hello_xr's hand spaces have the hands as subaction paths.
        const auto last = lastPoses(rec.poses);
        size_t compared = 0;
        for (size_t i = 0; i < rec.frames.rows.size(); ++i) {
            for (const char* hand : {"left", "right"}) {
                const json& seen = run.frames[i]["hands"][hand];
                const auto found = last.find({static_cast<long long>(i), hand});
                // A row must exist exactly when the runtime located the hand, so a missing row and
                // a surplus one both fail.
                ASSERT_EQ(found != last.end(), seen["located"].get<bool>()) << hand << " in frame " << i;
                if (found == last.end()) continue;
                const char* axes[] = {"px", "py", "pz"};
                for (int a = 0; a < 3; ++a) {
                    EXPECT_EQ(cellFloat(rec.poses, found->second, axes[a]), seen["position"][a].get<float>());
                }
                ++compared;
            }
        }
        // Two hands can give at most twice as many comparisons as there are frames; with 150
        // frames more than 150 of the possible 300 must have been made.
        EXPECT_GT(compared, rec.frames.rows.size()) << "both hands in most frames";
        // To the session's end, every hand and head locate as simxr's log
        // has it (after a signal the runtime may have answered a few more).
        if (!interrupt) {
            const qmx_test::RowsAsLogged rows = qmx_test::expectRowsAsLogged(rec, run.frames);
            EXPECT_EQ(rows.poses, rec.poses.rows.size());
            EXPECT_EQ(rows.views, rec.views.rows.size());
            EXPECT_GT(rows.views, rec.frames.rows.size()) << "both eyes of most frames";
            EXPECT_EQ(rec.header["clock_enabled_by"], "recorder") << "hello_xr enables no clock of its own";
        }
    }
}

}  // namespace

namespace {

// The expectations are not written down here but taken from the report on each recording, so an
// example can be exchanged without touching the test. The report goes into a temporary folder and
// the recording is only read.
TEST(RecorderReplay, ExampleRecordingsReplayedGiveTheFiguresTheirReportsGive) {
    // Each committed recording is a regression test: its report says what
    // the program printed and when the room turned green; the program on the
    // replay must do the same.
    for (const char* example : {"rest_and_move", "spike_before_move"}) {
        SCOPED_TRACE(example);
        const std::string recording = std::string(QMX_SOURCE_DIR) + "/recorder/examples/" + example;
        qmx_test::TempDir dir;
        const json report = runReport(dir, recording);
        ASSERT_TRUE(report.is_object());
        ASSERT_EQ(report["drift_tests"].size(), 1u);
        const json& test = report["drift_tests"][0];
        // The report says in which frame the button went down, and the replay presses it in that
        // same frame. get throws if a figure is null, so an example needs a press and a room that
        // turned green.
        const int press = test["press_frame"].get<int>();
        const int green = test["green_frame"].get<int>();
        const auto run = qmx_test::runSession(
            program(),
            {.scenario = qmx_test::fastScenario(
                 {{"replay", {{"recording", recording}}},
                  {"events", {{{"frame", press}, {"press", kAButton}}, {{"frame", press + 5}, {"release", kAButton}}}},
                  {"probes", {{64, 64}}},
                  {"stop_after_frames", green + 20}}),
             .until = {"[8] Exiting"}},
            dir);
        expectCleanRun(run);
        // Two strings in a json initializer make an array, in the same order as in the report: the
        // measured delta first, then the required move.
        EXPECT_EQ(json({qmx_test::consoleLine(run.console, "Max Delta from Initial Position: "),
                        qmx_test::consoleLine(run.console, "Required Move: ")}),
                  test["printed"])
            << run.console;
        const int programGreen = qmx_test::firstGreenFrame(run.frames);
        EXPECT_EQ(programGreen, green);
    }
}

}  // namespace

namespace {

// Each recording is first reported alone and then both together. A comparison that mixed up its
// two sides or worked out figures differently would not match the single reports.
TEST(RecorderReport, ComparesTwoRecordingsSideBySide) {
    qmx_test::TempDir dir;
    const std::string examples = std::string(QMX_SOURCE_DIR) + "/recorder/examples/";
    const std::string names[] = {"rest_and_move", "spike_before_move"};
    json single[2];
    for (int i = 0; i < 2; ++i) {
        // A folder for each single report, removed at the end of the iteration; the figures
        // outlive it because they were returned as a value.
        qmx_test::TempDir own;
        single[i] = runReport(own, examples + names[i]);
    }
    const qmx_report::ReportRun compared = qmx_report::runTool(
        dir, {"--compare", examples + names[0], examples + names[1], "--out", dir.file("report")}, "both");
    ASSERT_EQ(compared.status, 0) << qmx_report::said(compared);
    const json& both = compared.figures;
    ASSERT_TRUE(both.is_array()) << qmx_report::said(compared);
    // Both halves are indexed below. A and B follow the order of the arguments, so both[0] belongs
    // to rest_and_move.
    ASSERT_EQ(both.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(both[i]["drift_tests"], single[i]["drift_tests"]) << "the same figures as its own report";
        EXPECT_EQ(both[i]["streams"], single[i]["streams"]);
        for (const char* plot : {"deviation_A.png", "deviation_B.svg"}) {
            EXPECT_TRUE(std::filesystem::is_regular_file(dir.file(std::string("report/") + plot))) << plot;
        }
    }
    // The page must refer to the plots of both recordings; that a plot exists as a file does not
    // show that the page uses it.
    const std::string page = qmx_test::readText(dir.file("report/report.html"));
    EXPECT_NE(page.find("deviation_A.svg"), std::string::npos);
    EXPECT_NE(page.find("deviation_B.svg"), std::string::npos);
    const std::string& console = compared.output;
    EXPECT_NE(console.find("compared, B - A:"), std::string::npos) << console;
    // This warning is due to the second example, in which a spike turns the room green before the
    // move.
    EXPECT_NE(console.find("GREEN BEFORE THE HAND MOVED"), std::string::npos) << console;
}

}  // namespace
