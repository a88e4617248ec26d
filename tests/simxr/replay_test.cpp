// A recording played back: the pose at a time from the recorded samples, and
// the scenario field that names the recording.
#include "simxr/replay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "simxr/scenario.h"
#include "tests/support/temp_dir.h"

namespace {

// Two hands' samples at 0, 10 and 20 ms; the left hand keeps only its
// orientation in the third. Positions and the right hand's turn are easy to follow.
void writeRecording(const qmx_test::TempDir& dir) {
    // The one frame row has the same display time, 1000000000 ns, as the first samples. The tests
    // ask replayAt for times counted from there, so 0 means this moment and 5000000 means halfway
    // between the first two samples.
    qmx_test::writeText(dir.file("frames.csv"),
                        "frame,display_time_ns,display_period_ns,should_render,wait_blocked_ns,app_frame_ns,"
                        "wait_result,end_result\n"
                        "0,1000000000,10000000,1,0,0,0,0\n");
    // Flags 15 marks a sample that the tests expect back as tracked. Flags 1, on the left hand's
    // third sample, leaves just a valid orientation, so its 5, 5, 5 must not reach the replayed
    // position. The aim row's 9, 9, 9 matches no grip position, so a mix-up of spaces shows at
    // once. The right hand's quaternions are turns of 0, 90 and 180 degrees about y: for 90
    // degrees, sin 45 = 0.707106781.
    qmx_test::writeText(dir.file("poses.csv"),
                        "frame,time_ns,hand,space,result,flags,px,py,pz,qx,qy,qz,qw\n"
                        "0,1000000000,left,grip,0,15,0.100000001,1,-0.5,0,0,0,1\n"
                        "0,1000000000,right,grip,0,15,0.2,1,-0.5,0,0,0,1\n"
                        "0,1000000000,right,aim,0,15,9,9,9,0,0,0,1\n"
                        "1,1010000000,left,grip,0,15,0.300000012,1,-0.5,0,0,0,1\n"
                        "1,1010000000,right,grip,0,15,0.2,2,-0.5,0,0.707106781,0,0.707106781\n"
                        "2,1020000000,left,grip,0,1,5,5,5,0,0.6,0,0.8\n"
                        "2,1020000000,right,grip,0,15,0.2,4,-0.5,0,1,0,0\n");
}

// A time on a sample gives that sample, a time between two tracked samples gives a blend, and a
// time outside the recording gives the nearest end. When the later of two samples has no position
// there is nothing to blend towards, so the earlier one is held, as for the left hand at 15 ms.
TEST(SimxrReplay, PoseAtATimeComesFromTheSamplesAroundIt) {
    qmx_test::TempDir dir;
    writeRecording(dir);
    simxr::ReplayError error;
    const auto replay = simxr::loadReplay({dir.path, "grip", {}}, error);
    ASSERT_TRUE(replay) << error.problem;
    // Hand 0 is the left and 1 the right; time is in ns from the recording's start. Quaternions
    // are stored x, y, z, w, so qy and qw are compared with orientation[1] and orientation[3]; the
    // turns here are about y alone, which leaves x and z at zero.
    struct Case {
        const char* name;
        int hand;
        int64_t time;
        bool tracked;
        float x, y, qy, qw;
    };
    // The right hand turns from 0 to 90 degrees in the first 10 ms, so at 5 ms it stands at 45. A
    // quaternion holds half the angle: y is sin 22.5 degrees = 0.382683 and w is cos 22.5 degrees
    // = 0.923880.
    const float half = static_cast<float>(std::sin(M_PI / 8)), halfW = static_cast<float>(std::cos(M_PI / 8));
    // An untracked row expects x and y of 0, not the 5 written in the recording. Halfway, the left
    // hand's x is the mean of its two samples, worked in double and rounded once to float, and the
    // right hand's y is 1.5, between 1 and 2.
    const Case cases[] = {
        {"on a sample, exactly", 0, 0, true, 0.100000001f, 1, 0, 1},
        {"before the first, held", 0, -5000000, true, 0.100000001f, 1, 0, 1},
        {"halfway, on the line", 0, 5000000, true, static_cast<float>((0.100000001 + 0.300000012) / 2), 1, 0, 1},
        {"towards a lost sample, held", 0, 15000000, true, 0.300000012f, 1, 0, 1},
        {"at the sample with only an orientation", 0, 20000000, false, 0, 0, 0.6f, 0.8f},
        {"after the last, held", 0, 90000000, false, 0, 0, 0.6f, 0.8f},
        {"a quarter turn, halfway", 1, 5000000, true, 0.2f, 1.5f, half, halfW},
        {"a turn through the shorter way", 1, 20000000, true, 0.2f, 4, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = simxr::replayAt(*replay, c.hand, c.time);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->tracked, c.tracked);
        // The orientation stays valid in the untracked rows too: losing the position must not take
        // the orientation with it.
        EXPECT_TRUE(s->orientationValid);
        // Positions are compared exactly: a sample must come back as the very float its text reads
        // as, and the midpoint must round to the same float as the expected value.
        EXPECT_EQ(s->position[0], c.x);
        EXPECT_EQ(s->position[1], c.y);
        EXPECT_NEAR(s->orientation[1], c.qy, 1e-6);
        EXPECT_NEAR(s->orientation[3], c.qw, 1e-6);
    }
    // The same recording read for its other space, which holds one sample, for the right hand. A
    // hand without samples gives no result rather than a pose of zeros, and does not stop the
    // recording from loading.
    const auto aim = simxr::loadReplay({dir.path, "aim", {}}, error);
    ASSERT_TRUE(aim) << error.problem;
    EXPECT_FALSE(simxr::replayAt(*aim, 0, 0)) << "the left hand has no aim samples";
    ASSERT_TRUE(simxr::replayAt(*aim, 1, 0));
    EXPECT_EQ(simxr::replayAt(*aim, 1, 0)->position[0], 9.0f);
}

// Between two tracked samples a replayed hand moves as the blend does: its
// velocities are the rates at which the replayed pose changes.
TEST(SimxrReplay, VelocitiesAreTheRatesOfTheBlend) {
    qmx_test::TempDir dir;
    writeRecording(dir);
    simxr::ReplayError error;
    const auto replay = simxr::loadReplay({dir.path, "grip", {}}, error);
    ASSERT_TRUE(replay) << error.problem;
    struct Case {
        const char* name;
        int hand;
        int64_t time;
    };
    // The right hand rises 1 m in 10 ms while turning a quarter about y.
    const Case cases[] = {{"on the first sample", 1, 0},
                          {"a quarter of the way", 1, 2500000},
                          {"halfway", 1, 5000000},
                          {"left, along x", 0, 5000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = simxr::replayAt(*replay, c.hand, c.time);
        ASSERT_TRUE(s);
        constexpr int64_t kStep = 1000;  // 1 us
        // The slope is taken forwards, from c.time to 1 us later. Taken backwards it would be zero
        // at time 0, because before the first sample the pose is held.
        const auto before = simxr::replayAt(*replay, c.hand, c.time + 0),
                   after = simxr::replayAt(*replay, c.hand, c.time + kStep);
        for (int i = 0; i < 3; ++i) {
            // Positions are floats, and near 1.5 neighbouring floats lie about 1.2e-7 apart.
            // Divided by 1e-6 s that is an error of some 0.12 m/s, hence the wide margin of 1.
            EXPECT_NEAR(s->velocity[i], (after->position[i] - before->position[i]) / 1e-6, 1.0) << "axis " << i;
        }
        // w = 2 dq/dt q*: about y only, from the change of the quaternion.
        const double dqy = (after->orientation[1] - before->orientation[1]) / 1e-6;
        const double dqw = (after->orientation[3] - before->orientation[3]) / 1e-6;
        // This is the y part of the product when q has no x or z. On the right hand's first sample
        // q is 0, 0, 0, 1, so it comes to 2 * dqy, about 141.4 rad/s: the blend starts slower than
        // it runs at its middle.
        const double wy = 2 * (dqy * before->orientation[3] - dqw * before->orientation[1]);
        // One percent covers the fast turns; the fixed 0.5 leaves room for rounding where the rate
        // is zero, as for the left hand, which does not turn here.
        EXPECT_NEAR(s->angularVelocity[1], wy, 0.01 * std::fabs(wy) + 0.5);
        EXPECT_NEAR(s->angularVelocity[0], 0, 1e-3);
        EXPECT_NEAR(s->angularVelocity[2], 0, 1e-3);
    }
    // A quarter turn in 10 ms, 100 m/s up. The normalised blend of the
    // quarter turn q(f) ~ (1 - f) q0 + f q1 turns by 2 atan(s f / (1 - f +
    // s f)) with s = sin 45 degrees: at its middle, 1.65685 rad per unit of
    // f, 165.685 rad/s (157 on average).
    const auto half = simxr::replayAt(*replay, 1, 5000000);
    EXPECT_NEAR(half->velocity[1], 100.0, 1e-3);
    EXPECT_NEAR(half->angularVelocity[1], 165.685, 0.01);
    // The left hand goes from x = 0.1 to 0.3 in 10 ms: 0.2 m / 0.01 s = 20 m/s.
    EXPECT_NEAR(simxr::replayAt(*replay, 0, 5000000)->velocity[0], 20.0, 1e-3);
    // Held samples do not move.
    EXPECT_EQ(simxr::replayAt(*replay, 0, 15000000)->velocity[0], 0.0f);
}

TEST(SimxrReplay, ScenarioFieldNamesARecordingBesideTheScenario) {
    qmx_test::TempDir dir;
    qmx_test::TempDir recording;
    writeRecording(recording);
    std::filesystem::create_directory(dir.file("rec"));
    for (const char* name : {"frames.csv", "poses.csv"}) {
        std::filesystem::copy_file(recording.file(name), dir.file(std::string("rec/") + name));
    }
    // The same recording, each missing one column.
    std::filesystem::create_directory(dir.file("no_qw"));
    std::filesystem::copy_file(recording.file("frames.csv"), dir.file("no_qw/frames.csv"));
    qmx_test::writeText(dir.file("no_qw/poses.csv"),
                        "frame,time_ns,hand,space,result,flags,px,py,pz,qx,qy,qz\n"
                        "0,1000000000,left,grip,0,15,0.1,1,-0.5,0,0,0\n");
    // A recording that names base spaces: the right grip in two (0 and 1).
    std::filesystem::create_directory(dir.file("bases"));
    std::filesystem::copy_file(recording.file("frames.csv"), dir.file("bases/frames.csv"));
    qmx_test::writeText(dir.file("bases/poses.csv"),
                        "frame,time_ns,hand,space,base,result,flags,px,py,pz,qx,qy,qz,qw\n"
                        "0,1000000000,left,grip,0,0,15,0.1,1,-0.5,0,0,0,1\n"
                        "0,1000000000,right,grip,0,0,15,0.2,1,-0.5,0,0,0,1\n"
                        "0,1000000000,right,grip,1,0,15,0.4,0,0,0,0,0,1\n"
                        "0,1000000000,right,aim,0,0,15,9,9,9,0,0,0,1\n");
    std::filesystem::create_directory(dir.file("no_time"));
    std::filesystem::copy_file(recording.file("poses.csv"), dir.file("no_time/poses.csv"));
    // The poses beside it are whole, so the error must come from this header, which lacks
    // display_time_ns.
    qmx_test::writeText(dir.file("no_time/frames.csv"), "frame,display_period_ns\n0,10000000\n");
    // rightSamples is compared only when error is empty; rows that expect an error leave it at 0.
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: read
        size_t rightSamples = 0;
    };
    // In "rec" the right hand has three grip samples and one aim sample. In "bases" its grip is in
    // base spaces 0 and 1, so one must be named, while its aim is in 0 alone and needs no name.
    const Case cases[] = {
        {"relative to the scenario", R"({"replay": {"recording": "rec"}})", "", 3},
        {"absolute, aim", R"({"replay": {"recording": ")" + dir.file("rec") + R"(", "space": "aim"}})", "", 1},
        {"no recording", R"({"replay": {}})", "replay.recording: missing"},
        {"empty", R"({"replay": {"recording": ""}})", "replay.recording: empty"},
        {"not there", R"({"replay": {"recording": "nothing"}})", "replay.recording: no frames in "},
        {"unknown space", R"({"replay": {"recording": "rec", "space": "palm"}})",
         R"(replay.space: expected "grip", "aim" or "other")"},
        {"a space the recording does not hold", R"({"replay": {"recording": "rec", "space": "other"}})",
         R"(replay.space: the recording holds no "other" poses (only "aim", "grip"))"},
        {"a pose column missing", R"({"replay": {"recording": "no_qw"}})",
         "replay.recording: " + dir.file("no_qw") + "/poses.csv has no column qw"},
        {"a frame column missing", R"({"replay": {"recording": "no_time"}})",
         "replay.recording: " + dir.file("no_time") + "/frames.csv has no column display_time_ns"},
        {"unknown field", R"({"replay": {"recording": "rec", "speed": 2}})", "replay.speed: "},
        {"a base space named", R"({"replay": {"recording": "bases", "base": 1}})", "", 1},
        {"one base space of its own", R"({"replay": {"recording": "bases", "space": "aim"}})", "", 1},
        {"poses in several base spaces", R"({"replay": {"recording": "bases"}})",
         R"(replay.base: the recording's "grip" poses are in several base spaces ("0", "1"): name one)"},
        {"a base space it does not hold", R"({"replay": {"recording": "bases", "base": 2}})",
         R"(replay.base: the recording holds no "grip" poses in base space 2 (only in "0", "1"))"},
        {"a base space of a recording without them", R"({"replay": {"recording": "rec", "base": 0}})",
         "replay.base: the recording names no base spaces"},
        {"a base space that is no id", R"({"replay": {"recording": "bases", "base": "stage"}})",
         "replay.base: expected an integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // The text is handed over directly and scenario.json is never written: its path serves to
        // find a relative recording such as "rec" in the same directory.
        const auto scenario = simxr::parseScenario(c.text, dir.file("scenario.json"), error);
        if (c.error.empty()) {
            ASSERT_TRUE(scenario) << error;
            ASSERT_TRUE(scenario->replay);
            EXPECT_EQ(scenario->replay->hands[1].size(), c.rightSamples);
        } else {
            EXPECT_FALSE(scenario);
            // rfind from position 0 matches only at the start, so a row may give just the
            // beginning of the message, as "replay.speed: " does.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
}

}  // namespace
