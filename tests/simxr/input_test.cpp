// Scripted poses, presses and tracking loss, read back through the action
// system exactly at the frames the scenario gives them; interaction profiles
// and haptics.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "client.h"

namespace simxr_test {
namespace {

using nlohmann::json;

// Plays JSON scenarios into the simulated runtime and checks that an OpenXR client reads the
// scripted values back at the right frame. A test builds a ScenarioClient, starts its Client, then
// repeats wait, begin, sync and locate, end, asking for poses at the frame's predictedDisplayTime.
// Scenario frame n is the n-th xrWaitFrame counted from 0, so the loops here advance their own
// counter once per completed frame and must not call xrWaitFrame anywhere else meanwhile. Events
// and action states stay as they were until the client pumps or syncs. Tests that also check the
// frame log destroy the client first and then read the file.
struct Reading {
    // What readHands gave inside the frame: the result of the sync, the action states and the two
    // hand locations.
    Client::Hands hands;
    // The frame's predictedDisplayTime, kept so that a test can compare it with lastChangeTime or
    // locate again at the same moment.
    XrTime time = 0;
};

// Runs `frames` frames from session start, reading the hands inside each
// frame after xrWaitFrame; frame n is the n-th xrWaitFrame.
std::map<int, Reading> readFrames(Client& c, int frames) {
    // Keyed by frame number. A frame that did not run is simply absent, and r[f] on the map would
    // then quietly create an empty Reading, so check the size before indexing where that matters.
    std::map<int, Reading> out;
    int frame = 0;
    // Passes made while the session is not yet running use up i but not frame. For 36 frames that
    // allows 108 passes, after which a session that never starts ends the loop with a short map
    // instead of hanging the test.
    for (int i = 0; i < frames * 3 && frame < frames; ++i) {
        // Nothing else in the loop is called before the session runs, so this is the call that
        // lets running become true.
        c.pumpEvents();
        if (!c.running) continue;
        XrFrameState fs{XR_TYPE_FRAME_STATE};
        // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which does not
        // compile in a function that returns a map.
        EXPECT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
        EXPECT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
        out[frame] = {c.readHands(fs.predictedDisplayTime), fs.predictedDisplayTime};
        // The braces zero the remaining members, so the frame ends with layerCount 0: no image is
        // needed to test input.
        XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
        ei.displayTime = fs.predictedDisplayTime;
        ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        EXPECT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
        // Counted after the end of the frame, which keeps it equal to the number of earlier
        // xrWaitFrame calls, the runtime's own frame count.
        ++frame;
    }
    return out;
}

// Checks one scenario twice: first through the action system frame by frame, then through the
// frame log the runtime wrote.
TEST(SimxrInput, ScriptedPosesPressesAndTrackingLossArriveAtTheirFrames) {
    // The left hand has no "interpolate", so it jumps at its keyframes, while the right one
    // glides. Its quaternion, 0.7071068 in y and w, is a turn of 90 degrees about +y. The events
    // are deliberately usable out of order: the trigger press at frame 12 is listed after those at
    // 15 and 18.
    ScenarioClient sc(json::parse(R"({
    "pacing": "fast",
    "system": {"recommended_width": 64, "recommended_height": 64},
    "left": {"position": [-0.2, 1.0, -0.3], "orientation": [0, 0.7071068, 0, 0.7071068],
             "path": [[10, -0.1, 1.0, -0.3], [20, 0.0, 1.25, -0.3]]},
    "right": {"position": [0.2, 1.0, -0.3], "interpolate": true,
              "path": [[0, 0.2, 1.0, -0.3], [10, 0.3, 1.0, -0.5]]},
    "events": [
      {"frame": 15, "press": "/user/hand/right/input/a/click"},
      {"frame": 18, "release": "/user/hand/right/input/a/click"},
      {"frame": 12, "press": "/user/hand/right/input/trigger/value"},
      {"frame": 25, "tracking": "lost", "hand": "left"},
      {"frame": 30, "tracking": "found", "hand": "left"}
    ]})"));
    Client& c = sc.client;
    // An ASSERT that fails inside startAll leaves only startAll. The wrapper makes that failure
    // stop the test too.
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    auto r = readFrames(c, 36);
    // Guards the indexing below, which would otherwise fill in empty readings for frames that did
    // not run.
    ASSERT_EQ(r.size(), 36u);
    // Frame 0 is before the application has seen FOCUSED: nothing is active.
    EXPECT_EQ(r[0].hands.sync, XR_SESSION_NOT_FOCUSED);
    EXPECT_FALSE(r[0].hands.pose[0].isActive);
    EXPECT_EQ(r[0].hands.location[0].locationFlags, 0u);
    // Flags are compared for equality with all four bits, so a pose that is valid but not reported
    // as tracked fails as well.
    const XrSpaceLocationFlags all = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
                                     XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
    for (int f = 1; f < 36; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const Client::Hands& h = r[f].hands;
        EXPECT_EQ(h.sync, XR_SUCCESS);
        // Active in the lost frames 25 to 29 too: losing tracking clears the location flags, not
        // the pose action's isActive.
        EXPECT_TRUE(h.pose[0].isActive);
        EXPECT_TRUE(h.pose[1].isActive);
        // Left: held from keyframe to keyframe, lost from 25 to 29.
        const bool lost = f >= 25 && f < 30;
        EXPECT_EQ(h.location[0].locationFlags, lost ? 0u : all);
        if (!lost) {
            // A keyframe counts from its own frame: frame 9 still reads -0.2, the starting
            // position, and frame 10 reads -0.1. The height changes only with the second keyframe,
            // at frame 20.
            float x = f < 10 ? -0.2f : f < 20 ? -0.1f : 0.0f;
            float y = f < 20 ? 1.0f : 1.25f;
            EXPECT_FLOAT_EQ(h.location[0].pose.position.x, x);
            EXPECT_FLOAT_EQ(h.location[0].pose.position.y, y);
            // The path entries carry positions only, so the orientation set beside them holds
            // through both keyframes.
            EXPECT_FLOAT_EQ(h.location[0].pose.orientation.y, 0.7071068f);
        }
        // Right: interpolated from frame 0 to frame 10.
        float t = f < 10 ? static_cast<float>(f) / 10.0f : 1.0f;
        // At frame 5, t is 0.5, which puts the hand at x 0.25 and z -0.4. From frame 10 on it
        // rests at the last keyframe, x 0.3 and z -0.5.
        EXPECT_NEAR(h.location[1].pose.position.x, 0.2f + 0.1f * t, 1e-6);
        EXPECT_NEAR(h.location[1].pose.position.z, -0.3f - 0.2f * t, 1e-6);
        // A: down for frames 15, 16 and 17; a change is seen exactly at 15 and 18.
        EXPECT_TRUE(h.a.isActive);
        EXPECT_EQ(h.a.currentState, f >= 15 && f < 18);
        // The flag compares with the previous sync, and readFrames syncs once a frame, so a held
        // button reports no change at 16 and 17.
        EXPECT_EQ(h.a.changedSinceLastSync, f == 15 || f == 18);
        if (f >= 15) {
            // The time of the last change is the display time of the frame that brought it: frame
            // 17 still reports the time of frame 15, and frame 20 that of frame 18.
            EXPECT_EQ(h.a.lastChangeTime, r[f >= 18 ? 18 : 15].time);
        }
        // The per-hand trigger sees only the right hand's press.
        EXPECT_FLOAT_EQ(h.trigger[1].currentState, f >= 12 ? 1.0f : 0.0f);
        // Not pressed is different from not bound: the left trigger reads 0 while it stays active.
        EXPECT_FLOAT_EQ(h.trigger[0].currentState, 0.0f);
        EXPECT_TRUE(h.trigger[0].isActive);
    }
    c.destroyExpectingSilence();
    // The frame log says what the application was told.
    auto log = readLog(sc.logFile());
    // One entry fewer than the frames run is accepted. The highest index used below is 26.
    ASSERT_GE(log.size(), 35u);
    const json& f16 = log[16];
    // Confirms that the position in the log is the frame number, which the other lookups by index
    // rely on.
    EXPECT_EQ(f16["frame"], 16);
    // JSON arrays compare in order. A stands before the trigger although the trigger was pressed
    // first, at 12 against 15, so the list is not in order of pressing.
    EXPECT_EQ(f16["buttons"],
              json::parse(R"(["/user/hand/right/input/a/click", "/user/hand/right/input/trigger/value"])"));
    EXPECT_EQ(f16["actions"]["start_test"]["state"], true);
    // Frame 16 is the second frame of the press: state true, changed false. The change itself is
    // on the line for frame 15.
    EXPECT_EQ(f16["actions"]["start_test"]["changed"], false);
    EXPECT_EQ(log[15]["actions"]["start_test"]["changed"], true);
    EXPECT_TRUE(f16["hands"]["left"]["position_valid"].get<bool>());
    // Frame 16 lies between the keyframes at 10 and 20, where x is held at -0.1.
    EXPECT_FLOAT_EQ(f16["hands"]["left"]["position"][0].get<float>(), -0.1f);
    // Frame 26 is inside the lost stretch from 25 to 29, so the log must show no valid position,
    // no tracking and no flags.
    EXPECT_FALSE(log[26]["hands"]["left"]["position_valid"].get<bool>());
    EXPECT_FALSE(log[26]["tracked"]["left"].get<bool>());
    EXPECT_EQ(log[26]["hands"]["left"]["flags"], 0);
}

// How much the runtime knows of a device, by frame: the scenario below loses
// the right hand's position at 10 and the whole hand at 14 (found at 18), the
// head's position at 5 (found at 8) and the whole head at 20 (found at 24).
enum class Known { All, Orientation, Nothing };

// A stretch of frames over which the knowledge of both devices stays the same. The live loop and
// the log check walk the same table, so a change to the scenario's events needs a matching change
// here.
struct TrackingCase {
    // The range is half open: {5, 8} covers frames 5, 6 and 7.
    int from;  // frames [from, to)
    int to;
    // The right hand. The left one is expected to be fully tracked throughout.
    Known hand;
    Known head;
};
// The rows join up without gap or overlap from 1 to 28, so each of the frames 1 to 27 matches
// exactly one row: 4+3+2+4+4+2+4+4 = 27. Frame 0 is left out because the session has no focus yet.
constexpr TrackingCase kTrackingCases[] = {
    {1, 5, Known::All, Known::All},           {5, 8, Known::All, Known::Orientation}, {8, 10, Known::All, Known::All},
    {10, 14, Known::Orientation, Known::All}, {14, 18, Known::Nothing, Known::All},   {18, 20, Known::All, Known::All},
    {20, 24, Known::All, Known::Nothing},     {24, 28, Known::All, Known::All},
};

// Turns a state of knowledge into the exact flags expected, with valid and tracked set or cleared
// together. All gives 15, Orientation gives 5 (1 for valid, 4 for tracked) and Nothing gives 0.
// The result serves for view states too, whose bits have the same values.
XrSpaceLocationFlags flagsOf(Known k) {
    const XrSpaceLocationFlags orientation =
        XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT;
    const XrSpaceLocationFlags position = XR_SPACE_LOCATION_POSITION_VALID_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
    return k == Known::All ? orientation | position : k == Known::Orientation ? orientation : 0;
}

// Straight-line distance in metres, so one bound covers all three axes.
float distanceBetween(const XrVector3f& a, const XrVector3f& b) {
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Length of the quaternion: 1 for a real rotation, 0 for one left all zero.
float normOf(const XrQuaternionf& q) { return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w); }

// What is not known must not pass for a pose: a position far from the true
// one, an orientation far from unit length.
void expectPose(const XrPosef& pose, const XrPosef& truth, XrSpaceLocationFlags valid, const char* what) {
    // The label appears in the message of a failure below, which tells apart the several poses
    // checked in one frame.
    SCOPED_TRACE(what);
    // Position and orientation are judged separately, because a lost position leaves the
    // orientation valid.
    if (valid & XR_SPACE_LOCATION_POSITION_VALID_BIT) {
        EXPECT_LT(distanceBetween(pose.position, truth.position), 1e-5f);
    } else {
        // The true poses used here lie within 2 m of their origin, so neither a stale pose nor a
        // zeroed one passes. For the right hand at (0.2, 1, -0.3), the origin is only about 1.06 m
        // away.
        EXPECT_GT(distanceBetween(pose.position, truth.position), 10.0f) << "a position marked invalid looks real";
    }
    if (valid & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) {
        // Components are compared with their signs. The negated quaternion is the same rotation
        // but would fail here.
        EXPECT_NEAR(pose.orientation.x, truth.orientation.x, 1e-6);
        EXPECT_NEAR(pose.orientation.y, truth.orientation.y, 1e-6);
        EXPECT_NEAR(pose.orientation.w, truth.orientation.w, 1e-6);
    } else {
        // The length must be under 0.5 or over 1.5. An all-zero quaternion passes, while the
        // identity or any other unit quaternion fails.
        EXPECT_GT(std::fabs(normOf(pose.orientation) - 1.0f), 0.5f) << "an orientation marked invalid looks real";
    }
}

// The eyes located in one space at a time, and a space located in it.
struct Located {
    // Its flags speak for both eyes together, whereas a space location carries flags of its own.
    XrViewState state{XR_TYPE_VIEW_STATE};
    // OpenXR wants the type set in each output element before the call, so both entries are
    // initialised.
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    XrSpaceLocation space{XR_TYPE_SPACE_LOCATION};

    // Locates the eyes and one space in the same base at the same time and leaves the results in
    // the members. It returns void because ASSERT requires that, and callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop on a failure.
    void locate(Client& c, XrSpace base, XrSpace located, XrTime time) {
        XrViewLocateInfo li{XR_TYPE_VIEW_LOCATE_INFO};
        li.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
        li.displayTime = time;
        li.space = base;
        uint32_t n = 0;
        // The stereo configuration has two views, so an array of two is enough and no call to ask
        // for the size is made first.
        ASSERT_EQ(xrLocateViews(c.session, &li, &state, 2, &n, views), XR_SUCCESS);
        ASSERT_EQ(xrLocateSpace(located, base, time, &space), XR_SUCCESS);
    }
};

// Loses position and everything for the hand and the head at different frames, so that a mix-up
// between the two devices shows. The eyes are located in the stage, where they depend on head
// tracking, and in a space fixed to the head, where they do not.
TEST(SimxrInput, HandsAndHeadLoseTheirPositionOrEverythingAtTheirFrames) {
    ScenarioClient sc(fastScenario(json::parse(R"({
    "right": {"position": [0.2, 1.0, -0.3], "orientation": [0, 0.7071068, 0, 0.7071068]},
    "events": [
      {"frame": 10, "tracking": "position_lost", "hand": "right"},
      {"frame": 14, "tracking": "lost", "hand": "right"},
      {"frame": 18, "tracking": "found", "hand": "right"},
      {"frame": 5, "head_tracking": "position_lost"},
      {"frame": 8, "head_tracking": "found"},
      {"frame": 20, "head_tracking": "lost"},
      {"frame": 24, "head_tracking": "found"}
    ]})")));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    // A space 1 m ahead of the head.
    const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW, {0, 0, -1});
    const XrPosef hand{{0, 0.7071068f, 0, 0.7071068f}, {0.2f, 1.0f, -0.3f}};
    // The scenario places no head, so this is the default one at (0, 1.7, 0), moved by the 1 m
    // that the view space lies ahead along -z.
    const XrPosef head{{0, 0, 0, 1}, {0, 1.7f, -1}};
    // The eyes sit 0.032 m to either side of the head, 64 mm apart, at z 0 because they do not
    // share the space's offset.
    const XrPosef eyes[2] = {{{0, 0, 0, 1}, {-0.032f, 1.7f, 0}}, {{0, 0, 0, 1}, {0.032f, 1.7f, 0}}};
    // Seen from a space 1 m ahead, the eyes are 1 m behind, hence z +1, and level with it, hence y
    // 0.
    const XrPosef eyesInHead[2] = {{{0, 0, 0, 1}, {-0.032f, 0, 1}}, {{0, 0, 0, 1}, {0.032f, 0, 1}}};
    int frame = 0, checked = 0;
    // A limit of 90 passes leaves room for those spent waiting for the session to run. If it is
    // reached, the count after the loop shows the missing frames.
    for (int i = 0; i < 90 && frame < 28; ++i) {
        c.pumpEvents();
        if (!c.running) continue;
        XrFrameState fs{XR_TYPE_FRAME_STATE};
        ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
        ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
        const Client::Hands h = c.readHands(fs.predictedDisplayTime);
        // Fresh structures in each frame, so that no flags or poses from the last one can be
        // mistaken for new results.
        Located inStage, inHead;
        ASSERT_NO_FATAL_FAILURE(inStage.locate(c, c.stage, view, fs.predictedDisplayTime));
        // Base and located space are the same here. What matters is the eyes, whose place relative
        // to the head needs no tracking of the head in the room.
        ASSERT_NO_FATAL_FAILURE(inHead.locate(c, view, view, fs.predictedDisplayTime));
        const XrSpaceLocation& headLocation = inStage.space;
        for (const TrackingCase& tc : kTrackingCases) {
            // Frame 0 matches no row: it is run like the others to keep the count right, but
            // nothing is checked in it.
            if (frame < tc.from || frame >= tc.to) continue;
            SCOPED_TRACE("frame " + std::to_string(frame));
            ++checked;
            EXPECT_EQ(h.location[1].locationFlags, flagsOf(tc.hand));
            // With nothing known, the flags alone are checked for the hand, and likewise for the
            // view space below.
            if (tc.hand != Known::Nothing) expectPose(h.location[1].pose, hand, flagsOf(tc.hand), "right hand");
            EXPECT_EQ(h.location[0].locationFlags, flagsOf(Known::All)) << "the left hand is never lost";
            EXPECT_EQ(headLocation.locationFlags, flagsOf(tc.head));
            if (tc.head != Known::Nothing) expectPose(headLocation.pose, head, flagsOf(tc.head), "view space");
            // The view state has the same bits as a space location.
            EXPECT_EQ(inStage.state.viewStateFlags, flagsOf(tc.head));
            EXPECT_EQ(inHead.state.viewStateFlags, flagsOf(Known::All)) << "the eyes are always known in the head";
            for (int eye = 0; eye < 2; ++eye) {
                // Unlike the hand, the eyes are checked with nothing known as well: their poses
                // must then be far from the truth in position and far from unit length in
                // orientation.
                expectPose(inStage.views[eye].pose, eyes[eye], flagsOf(tc.head), eye == 0 ? "left eye" : "right eye");
                expectPose(inHead.views[eye].pose, eyesInHead[eye], flagsOf(Known::All), "eye in the head");
            }
        }
        XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
        ei.displayTime = fs.predictedDisplayTime;
        ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
        ++frame;
    }
    // Also catches a loop that ran out of passes, and a gap or overlap in the table.
    EXPECT_EQ(checked, 27) << "frames 1 to 27 each checked once";
    ASSERT_EQ(xrDestroySpace(view), XR_SUCCESS);
    c.destroyExpectingSilence();
    // The frame log tells the world's tracking apart from what was located.
    const auto log = readLog(sc.logFile());
    // The last row ends before frame 28, so index 27 is the highest one read.
    ASSERT_GE(log.size(), 28u);
    for (const TrackingCase& tc : kTrackingCases) {
        for (int f = tc.from; f < tc.to; ++f) {
            SCOPED_TRACE("log frame " + std::to_string(f));
            // "tracked" stays true while the orientation is still known. At frame 11 the right
            // hand is tracked here, yet not in position_tracked below.
            EXPECT_EQ(
                log[f]["tracked"],
                json({{"left", true}, {"right", tc.hand != Known::Nothing}, {"head", tc.head != Known::Nothing}}));
            EXPECT_EQ(log[f]["position_tracked"],
                      json({{"left", true}, {"right", tc.hand == Known::All}, {"head", tc.head == Known::All}}));
            // The flags as the application got them: 15, 5 or 0 for the three states.
            EXPECT_EQ(log[f]["hands"]["right"]["flags"], flagsOf(tc.hand));
        }
    }
}

// Uniform offsets stay within the jitter; bell ones have the same spread
// but some lie beyond it (never beyond twice it).
TEST(SimxrInput, JitterIsSeededBoundedAndTheSameForEveryQueryOfAFrame) {
    // What tells the two shapes apart. The bound is for one axis, not for the distance from the
    // rest position.
    struct Case {
        const char* shape;
        // The scenario's jitter of 2 mm gives 0.002 for uniform offsets and twice that, 0.004, for
        // bell ones.
        float bound;  // metres
        bool beyondJitter;
    };
    // The scenario and its client live inside the loop body, so the first shape's client is gone
    // before the second one starts.
    for (const Case& k : {Case{"uniform", 0.002f, false}, Case{"bell", 0.004f, true}}) {
        SCOPED_TRACE(k.shape);
        // The seed is part of the scenario, so the statistics below do not rest on a new random
        // draw in each run.
        json scenario = json::parse(R"({"pacing": "fast", "system": {"recommended_width": 64, "recommended_height": 64},
        "right": {"position": [0.2, 1.0, -0.3], "jitter_mm": 2, "seed": 7}})");
        scenario["right"]["jitter_shape"] = k.shape;
        ScenarioClient sc(scenario, {.xrValidation = false, .vkValidation = false});
        Client& c = sc.client;
        ASSERT_NO_FATAL_FAILURE(c.startAll());
        // Frames 1 to 119 with three axes each give 357 offsets to judge the spread by.
        constexpr int kFrames = 120;
        auto r = readFrames(c, kFrames);
        // The hand has no path, so each difference from this point is jitter.
        const XrVector3f rest{0.2f, 1.0f, -0.3f};
        double sumSquares = 0, largest = 0;
        int offsets = 0;
        // Frame 0 is skipped: without focus the hand is not located, and its position would count
        // as a huge offset.
        for (int f = 1; f < kFrames; ++f) {
            const XrVector3f& p = r[f].hands.location[1].pose.position;
            // Each axis is a sample of its own. Three uniform offsets of 2 mm make a distance of
            // about 3.5 mm, which is within the rules.
            for (const float d : {p.x - rest.x, p.y - rest.y, p.z - rest.z}) {
                // The extra micrometre allows for float rounding in the position and in the
                // subtraction.
                EXPECT_LE(std::fabs(d), k.bound + 1e-6f) << "frame " << f;
                largest = std::max(largest, static_cast<double>(std::fabs(d)));
                sumSquares += static_cast<double>(d) * d;
                ++offsets;
            }
            // The same time located again gives the same answer.
            XrSpaceLocation again{XR_TYPE_SPACE_LOCATION};
            // Asked after all 120 frames have run, so the runtime must still answer for times long
            // past, and not with the jitter of the latest frame.
            ASSERT_EQ(xrLocateSpace(c.handSpace[1], c.stage, r[f].time, &again), XR_SUCCESS);
            // Exact equality on purpose: the same time must give the same bits, not merely a close
            // value.
            EXPECT_EQ(again.pose.position.x, p.x);
        }
        // Both shapes: the standard deviation of uniform offsets in +-2 mm.
        const double deviation = std::sqrt(sumSquares / offsets);
        // 0.002 / sqrt(3) is about 0.00115, so 0.00085 to 0.00145 passes. The deviation is taken
        // about the rest position and not the sample mean, so a constant bias raises it as well.
        EXPECT_NEAR(deviation, 0.002 / std::sqrt(3.0), 0.0003);
        // Cuts both ways: uniform offsets must stay within 2 mm, and at least one of the 357 bell
        // offsets must go beyond it.
        EXPECT_EQ(largest > 0.002 + 1e-6, k.beyondJitter) << "largest offset " << largest;
    }
}

TEST(SimxrInput, ThumbstickAndReferenceSpaces) {
    // The head's quaternion holds the sine and cosine of 22.5 degrees in y and w, a turn of 45
    // degrees about +y. The thumbstick press has no release, so it holds from frame 3 on.
    ScenarioClient sc(json::parse(R"({"pacing": "fast", "system": {"recommended_width": 64, "recommended_height": 64},
    "head": {"position": [1, 1.5, 2], "orientation": [0, 0.3826834, 0, 0.9238795]},
    "events": [{"frame": 3, "press": "/user/hand/left/input/thumbstick/y"}]})"));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_FOCUSED));
    // Four more frames carry the count past frame 3 however early the focus came.
    for (int i = 0; i < 4; ++i) c.frame();
    // This frame stays open until the end of the test, so the queries in between can use its
    // display time.
    XrFrameState fs{XR_TYPE_FRAME_STATE};
    ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
    ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
    // Called for its sync: action states change only at xrSyncActions, so without it the
    // thumbstick would show the previous frame's state. The readings are not needed.
    c.readHands(fs.predictedDisplayTime);
    XrActionStateGetInfo gi{XR_TYPE_ACTION_STATE_GET_INFO};
    gi.action = c.thumbstick;
    // The action covers both hands, and the subaction path picks whose state is returned.
    gi.subactionPath = c.handPath[0];
    XrActionStateVector2f v{XR_TYPE_ACTION_STATE_VECTOR2F};
    ASSERT_EQ(xrGetActionStateVector2f(c.session, &gi, &v), XR_SUCCESS);
    EXPECT_TRUE(v.isActive);
    EXPECT_FLOAT_EQ(v.currentState.x, 0.0f);
    // A press on one axis of the stick means full deflection, 1, and leaves the other axis at 0.
    EXPECT_FLOAT_EQ(v.currentState.y, 1.0f);
    // The right stick was not pressed, so a value leaking over from the left hand would show here.
    gi.subactionPath = c.handPath[1];
    ASSERT_EQ(xrGetActionStateVector2f(c.session, &gi, &v), XR_SUCCESS);
    EXPECT_FLOAT_EQ(v.currentState.y, 0.0f);
    gi.subactionPath = c.path("/user/head");  // not one of the action's subaction paths
    EXPECT_EQ(xrGetActionStateVector2f(c.session, &gi, &v), XR_ERROR_PATH_UNSUPPORTED);
    XrActionStateBoolean b{XR_TYPE_ACTION_STATE_BOOLEAN};
    // Without a subaction path the query has no unsupported path, and the action itself, still the
    // thumbstick, is what the boolean call refuses.
    gi.subactionPath = XR_NULL_PATH;
    EXPECT_EQ(xrGetActionStateBoolean(c.session, &gi, &b), XR_ERROR_ACTION_TYPE_MISMATCH);
    // LOCAL sits at the head, turned by its heading (45 degrees here); VIEW is the head.
    const XrSpace local = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    XrSpaceLocation l{XR_TYPE_SPACE_LOCATION};
    ASSERT_EQ(xrLocateSpace(local, c.stage, fs.predictedDisplayTime, &l), XR_SUCCESS);
    EXPECT_FLOAT_EQ(l.pose.position.x, 1.0f);
    EXPECT_FLOAT_EQ(l.pose.position.z, 2.0f);
    // The heading of 45 degrees carries over to LOCAL, with the same y component as the head's
    // own.
    EXPECT_NEAR(l.pose.orientation.y, 0.3826834f, 1e-6);
    // The head turns about the vertical axis alone, so it sits at LOCAL's origin. The tolerance
    // covers rounding when the two poses are combined.
    ASSERT_EQ(xrLocateSpace(view, local, fs.predictedDisplayTime, &l), XR_SUCCESS);
    EXPECT_NEAR(l.pose.position.x, 0.0f, 1e-6);
    // Zero height here shows that LOCAL starts at the head's height and not on the floor.
    EXPECT_NEAR(l.pose.position.y, 0.0f, 1e-6);
    // A space located in itself is the identity; a pose in the space moves it.
    const XrSpace ahead = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_STAGE, {0, 0, -1});
    ASSERT_EQ(xrLocateSpace(ahead, c.stage, fs.predictedDisplayTime, &l), XR_SUCCESS);
    // The space's own pose is 1 m along -z, and located in the plain stage it gives just that.
    EXPECT_FLOAT_EQ(l.pose.position.z, -1.0f);
    XrExtent2Df bounds{};
    EXPECT_EQ(xrGetReferenceSpaceBoundsRect(c.session, XR_REFERENCE_SPACE_TYPE_STAGE, &bounds), XR_SUCCESS);
    EXPECT_GT(bounds.width, 0.0f);
    // This result is a success code in OpenXR and not an error: a LOCAL space simply has no bounds
    // to report.
    EXPECT_EQ(xrGetReferenceSpaceBoundsRect(c.session, XR_REFERENCE_SPACE_TYPE_LOCAL, &bounds),
              XR_SPACE_BOUNDS_UNAVAILABLE);
    // Closes the frame opened above. An xrWaitFrame or xrBeginFrame left without its end would
    // leave the frame loop unbalanced.
    XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
    ei.displayTime = fs.predictedDisplayTime;
    ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
    c.destroyExpectingSilence();
}

// A recentre moves its space from the change time on, and the event says
// so ahead of it: the controllers, the head and the other spaces stay where
// they are in the room. Two recentres of the stage add up; one of the local
// space leaves the stage alone, and one whose pose the runtime cannot tell
// still moves it.
TEST(SimxrInput, ARecentreMovesItsSpaceFromItsChangeTimeAndIsAnnouncedAhead) {
    // The first recentre asks for three frames of notice and the other two take the default. The
    // first also turns the stage by 90 degrees, so the third, given in the stage as it then
    // stands, shifts along the turned axes.
    ScenarioClient sc(json::parse(R"({"pacing": "fast", "system": {"recommended_width": 64, "recommended_height": 64},
    "right": {"position": [0.3, 1.0, -0.4]},
    "events": [
      {"frame": 10, "recentre": "stage", "position": [0.5, 0, -0.2], "orientation": [0, 0.7071068, 0, 0.7071068],
       "notice_frames": 3},
      {"frame": 20, "recentre": "local", "position": [0, 0, 1], "pose_valid": false},
      {"frame": 30, "recentre": "stage", "position": [0.1, 0, 0]}]})"));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    const XrSpace local = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    // Locates a space and returns the result by value. It uses EXPECT because a lambda that
    // returns something cannot contain an ASSERT.
    auto at = [](XrSpace space, XrSpace base, XrTime time) {
        XrSpaceLocation l{XR_TYPE_SPACE_LOCATION};
        EXPECT_EQ(xrLocateSpace(space, base, time, &l), XR_SUCCESS);
        return l;
    };
    // Checks the valid bit first, since a position without it means nothing. A failed ASSERT here
    // leaves the lambda only, so the test goes on to the later checks.
    auto expectAt = [](const XrSpaceLocation& l, std::array<float, 3> want, const std::string& what) {
        ASSERT_NE(l.locationFlags & XR_SPACE_LOCATION_POSITION_VALID_BIT, 0u) << what;
        EXPECT_NEAR(l.pose.position.x, want[0], 1e-5) << what;
        EXPECT_NEAR(l.pose.position.y, want[1], 1e-5) << what;
        EXPECT_NEAR(l.pose.position.z, want[2], 1e-5) << what;
    };
    // The stage's origin after each recentre, and what that makes of the
    // right hand at (0.3, 1, -0.4) and the head at (0, 1.7, 0): the new
    // stage is turned 90 degrees about +y, so a room offset d reads
    // (-d.z, d.y, d.x) in it.
    const std::array<float, 3> handInStage[] = {{0.3f, 1.0f, -0.4f}, {0.2f, 1.0f, -0.2f}, {0.1f, 1.0f, -0.2f}};
    // After the first recentre the head's room offset is (0 - 0.5, 1.7, 0 + 0.2), which reads
    // (-0.2, 1.7, -0.5) in the turned stage. The second is given in that stage, so it just takes
    // 0.1 off x: -0.3.
    const std::array<float, 3> headInStage[] = {{0, 1.7f, 0}, {-0.2f, 1.7f, -0.5f}, {-0.3f, 1.7f, -0.5f}};
    // LOCAL starts at the head, so the hand's height reads 1 - 1.7 = -0.7. Moving the origin by 1
    // along z takes z from -0.4 to -1.4.
    const std::array<float, 3> handInLocal[] = {{0.3f, -0.7f, -0.4f}, {0.3f, -0.7f, -1.4f}};

    // Kept for the check after the loop that each change time falls between two frames' display
    // times.
    std::map<int, XrTime> displayTimes;
    // The number of change events seen right after the wait of each frame, which shows the frame
    // in which an event was queued.
    std::map<int, size_t> changesKnownAfterWait;
    int handFrames = 0;
    for (int frame = 0, i = 0; frame < 34 && i < 200; ++i) {
        c.pumpEvents();
        if (!c.running) continue;
        XrFrameState fs{XR_TYPE_FRAME_STATE};
        ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
        // A second pump, between wait and begin, picks up what this frame's own wait queued.
        // Without it an event would be counted one frame late.
        c.pumpEvents();
        changesKnownAfterWait[frame] = c.spaceChanges.size();
        displayTimes[frame] = fs.predictedDisplayTime;
        ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
        const Client::Hands hands = c.readHands(fs.predictedDisplayTime);
        // Counts the recentres of the stage only. The one at frame 20 moves the local space and
        // must leave these results alone.
        const int stageMoves = frame < 10 ? 0 : frame < 30 ? 1 : 2;
        const std::string when = "frame " + std::to_string(frame);
        // Before focus the hand has no location to compare. The counter beside it makes sure that
        // this condition does not skip most of the test unnoticed.
        if (hands.location[1].locationFlags != 0) {
            ++handFrames;
            expectAt(hands.location[1], handInStage[stageMoves], "right hand in the stage, " + when);
            expectAt(at(c.handSpace[1], local, fs.predictedDisplayTime), handInLocal[frame < 20 ? 0 : 1],
                     "right hand in the local space, " + when);
        }
        // The view space needs no action and no focus, so the head is checked from frame 0 on.
        expectAt(at(view, c.stage, fs.predictedDisplayTime), headInStage[stageMoves], "head in the stage, " + when);
        XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
        ei.displayTime = fs.predictedDisplayTime;
        ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
        ++frame;
    }
    ASSERT_EQ(displayTimes.size(), 34u);
    EXPECT_GE(handFrames, 30) << "frames with the right hand located (from focus on)";
    // Queued by the wait of the frame its notice ahead: 3, 2 (the default), 2.
    EXPECT_EQ(changesKnownAfterWait[6], 0u);
    // 10 - 3 = 7, 20 - 2 = 18 and 30 - 2 = 28. The count is checked at each of these frames and
    // the one before, which rules out an early event as well as a late one.
    EXPECT_EQ(changesKnownAfterWait[7], 1u);
    EXPECT_EQ(changesKnownAfterWait[17], 1u);
    EXPECT_EQ(changesKnownAfterWait[18], 2u);
    EXPECT_EQ(changesKnownAfterWait[27], 2u);
    EXPECT_EQ(changesKnownAfterWait[28], 3u);
    // Guards the three elements read through the pointer below.
    ASSERT_EQ(c.spaceChanges.size(), 3u);
    // Points into the client's own vector, so do not pump events while it is in use: a growing
    // vector may move its elements.
    const XrEventDataReferenceSpaceChangePending* e = c.spaceChanges.data();
    const int changeFrames[] = {10, 20, 30};
    const XrReferenceSpaceType spaces[] = {XR_REFERENCE_SPACE_TYPE_STAGE, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                           XR_REFERENCE_SPACE_TYPE_STAGE};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("recentre " + std::to_string(k));
        EXPECT_EQ(e[k].session, c.session);
        EXPECT_EQ(e[k].referenceSpaceType, spaces[k]);
        // After the display time of the frame before and no later than that of its own frame:
        // frame 9 is then still located in the old space and frame 10 in the new one.
        EXPECT_GT(e[k].changeTime, displayTimes[changeFrames[k] - 1]);
        EXPECT_LE(e[k].changeTime, displayTimes[changeFrames[k]]);
    }
    EXPECT_TRUE(e[0].poseValid);
    // The pose in the event is the scenario's own, expressed in the space as it was before the
    // change.
    EXPECT_NEAR(e[0].poseInPreviousSpace.position.x, 0.5f, 1e-6);
    EXPECT_NEAR(e[0].poseInPreviousSpace.position.z, -0.2f, 1e-6);
    EXPECT_NEAR(e[0].poseInPreviousSpace.orientation.y, 0.7071068f, 1e-6);
    EXPECT_NEAR(e[0].poseInPreviousSpace.orientation.w, 0.7071068f, 1e-6);
    // The event only says that the pose is unknown. The loop above has already shown that the
    // local space moved by 1 m all the same.
    EXPECT_FALSE(e[1].poseValid);
    EXPECT_TRUE(e[2].poseValid);
    EXPECT_NEAR(e[2].poseInPreviousSpace.position.x, 0.1f, 1e-6);
    // The third event names no orientation, which means no turn: the identity, w 1.
    EXPECT_NEAR(e[2].poseInPreviousSpace.orientation.w, 1.0f, 1e-6);
    // The change takes effect for locates at its change time, not before.
    expectAt(at(view, c.stage, e[0].changeTime - 1), headInStage[0], "head just before the change time");
    // XrTime counts nanoseconds, so these two locates are 1 ns apart, and the change time itself
    // already belongs to the new stage.
    expectAt(at(view, c.stage, e[0].changeTime), headInStage[1], "head at the change time");
    c.destroyExpectingSilence();
}

// Sets the controllers the scenario simulates against the profiles the application suggests
// bindings for. The bound flag says whether the two meet, and all the expectations of the test
// follow from it.
struct ProfileCase {
    const char* scenarioProfile;
    // Profiles passed to startAll, which may include ones the simulated controllers do not have.
    std::vector<std::string> suggested;
    const char* press;
    bool bound;
};
// GoogleTest finds this by argument type and prints the profile in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.scenarioProfile << (c.bound ? " bound" : " unbound"); }

class SimxrProfiles : public ::testing::TestWithParam<ProfileCase> {};

// The press comes at frame 4 and the readings are taken from frame 6, when the session has focus
// and the button is held.
TEST_P(SimxrProfiles, BindingFollowsTheControllersProfile) {
    const ProfileCase& pc = GetParam();
    ScenarioClient sc(
        fastScenario({{"profile", pc.scenarioProfile}, {"events", {{{"frame", 4}, {"press", pc.press}}}}}));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll(pc.suggested));
    auto r = readFrames(c, 8);
    ASSERT_EQ(r.size(), 8u) << "the session did not run 8 frames";
    EXPECT_EQ(r[6].hands.pose[1].isActive, pc.bound);
    EXPECT_EQ(r[6].hands.a.currentState, pc.bound);
    EXPECT_EQ(r[6].hands.location[1].locationFlags != 0, pc.bound);
    XrInteractionProfileState ps{XR_TYPE_INTERACTION_PROFILE_STATE};
    ASSERT_EQ(xrGetCurrentInteractionProfile(c.session, c.handPath[1], &ps), XR_SUCCESS);
    // The profile reported is that of the simulated controllers if it was suggested, and otherwise
    // none at all, even though the application did suggest another.
    EXPECT_EQ(ps.interactionProfile, pc.bound ? c.path(pc.scenarioProfile) : XR_NULL_PATH);
    bool profileEvent = false;
    // The client keeps the type of each event it has pumped, so the whole run can be searched
    // afterwards.
    for (auto t : c.events) profileEvent = profileEvent || t == XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED;
    // Going from no profile to one is a change and brings an event. Where nothing is bound the
    // profile stays null, so there is nothing to announce.
    EXPECT_EQ(profileEvent, pc.bound);
    c.destroyExpectingSilence();
}

// The second and fourth cases have the same controllers and the same press. They differ in whether
// the controllers' own profile is among those suggested, which alone decides between bound and
// unbound.
INSTANTIATE_TEST_SUITE_P(
    Profiles, SimxrProfiles,
    ::testing::Values(ProfileCase{"/interaction_profiles/oculus/touch_controller",
                                  {"/interaction_profiles/oculus/touch_controller"},
                                  "/user/hand/right/input/a/click",
                                  true},
                      ProfileCase{"/interaction_profiles/valve/index_controller",
                                  {"/interaction_profiles/oculus/touch_controller",
                                   "/interaction_profiles/valve/index_controller"},
                                  "/user/hand/right/input/a/click",
                                  true},
                      ProfileCase{"/interaction_profiles/khr/simple_controller",
                                  {"/interaction_profiles/khr/simple_controller"},
                                  "/user/hand/right/input/select/click",
                                  true},
                      // Controllers the application suggested nothing for leave its actions unbound.
                      ProfileCase{"/interaction_profiles/valve/index_controller",
                                  {"/interaction_profiles/oculus/touch_controller"},
                                  "/user/hand/right/input/a/click",
                                  false},
                      ProfileCase{"/interaction_profiles/htc/vive_controller",
                                  {"/interaction_profiles/oculus/touch_controller"},
                                  "/user/hand/right/input/a/click",
                                  false}));

// The runtime picks the controllers' profile at the first xrSyncActions of a
// running session, and only then says so.
TEST(SimxrInput, ProfileIsChosenAtTheFirstSyncOfARunningSession) {
    ScenarioClient sc(fastScenario());
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    const XrPath touch = c.path("/interaction_profiles/oculus/touch_controller");
    // A null subaction path makes the whole set active, for both hands.
    XrActiveActionSet active{c.actionSet, XR_NULL_PATH};
    XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
    sync.countActiveActionSets = 1;
    sync.activeActionSets = &active;
    // Counts the events already pumped, so a new one shows only after pumpEvents.
    auto profileEvents = [&] {
        return std::count(c.events.begin(), c.events.end(), XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED);
    };
    auto current = [&] {
        XrInteractionProfileState ps{XR_TYPE_INTERACTION_PROFILE_STATE};
        EXPECT_EQ(xrGetCurrentInteractionProfile(c.session, c.handPath[1], &ps), XR_SUCCESS);
        return ps.interactionProfile;
    };
    // Attached, and synchronised before the session runs: nothing chosen yet.
    EXPECT_EQ(xrSyncActions(c.session, &sync), XR_SESSION_NOT_FOCUSED);
    ASSERT_TRUE(c.pollUntilRunning()) << "the session never began";
    EXPECT_EQ(profileEvents(), 0);
    EXPECT_EQ(current(), XR_NULL_PATH);
    // Still without focus, and the sync says so, yet this is the call that chooses the profile.
    // Having focus is not a condition for that.
    EXPECT_EQ(xrSyncActions(c.session, &sync), XR_SESSION_NOT_FOCUSED);
    c.pumpEvents();
    // Exactly one event, although both hands have controllers.
    EXPECT_EQ(profileEvents(), 1);
    EXPECT_EQ(current(), touch);
    // Chosen once: later syncs change nothing and say nothing.
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_FOCUSED));
    EXPECT_EQ(xrSyncActions(c.session, &sync), XR_SUCCESS);
    c.pumpEvents();
    EXPECT_EQ(profileEvents(), 1);
    c.destroyExpectingSilence();
}

// A controller switched on late: no profile and nothing bound before its
// frame, then the scenario's profile from the first sync of that frame, with
// an event of its own; the other hand had its profile from the start.
TEST(SimxrInput, HandSwitchedOnLateGetsItsProfileAtItsFrame) {
    // The session must outlast the switch: 16 frames leave six, 10 to 15, with the hand on.
    constexpr int kOn = 10, kFrames = 16;
    // The button goes down at frame 4, while its controller is still off, so the press has to be
    // remembered until the controller appears at 10.
    ScenarioClient sc(fastScenario({{"right", {{"active_from_frame", kOn}}},
                                    {"events", {{{"frame", 4}, {"press", "/user/hand/right/input/a/click"}}}}}));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    const XrPath touch = c.path("/interaction_profiles/oculus/touch_controller");
    auto profileEvents = [&] {
        return std::count(c.events.begin(), c.events.end(), XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED);
    };
    auto current = [&](int hand) {
        XrInteractionProfileState ps{XR_TYPE_INTERACTION_PROFILE_STATE};
        EXPECT_EQ(xrGetCurrentInteractionProfile(c.session, c.handPath[hand], &ps), XR_SUCCESS);
        return ps.interactionProfile;
    };
    ASSERT_TRUE(c.pollUntilRunning()) << "the session never began";
    for (int f = 0; f < kFrames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        // Runs before this frame's sync. The event from the sync in frame 0 is therefore seen at
        // frame 1, and the one from frame 10 at frame 11, which gives counts of 0, then 1 up to
        // frame 10, then 2.
        c.pumpEvents();
        // Each sync's event is seen before the next frame.
        EXPECT_EQ(profileEvents(), f == 0 ? 0 : f <= kOn ? 1 : 2);
        XrFrameState fs{XR_TYPE_FRAME_STATE};
        ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
        ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
        const Client::Hands h = c.readHands(fs.predictedDisplayTime);
        // Frame 0 syncs without focus, as in the tests above, so the left pose is not active
        // there.
        const bool focused = f > 0;
        // Holds from frame 0 on, since the sync inside readHands has already run and chooses a
        // profile even without focus.
        EXPECT_EQ(current(0), touch);
        EXPECT_EQ(current(1), f >= kOn ? touch : XR_NULL_PATH);
        EXPECT_EQ(h.pose[0].isActive, focused);
        EXPECT_EQ(h.pose[1].isActive, f >= kOn);
        EXPECT_EQ(h.a.isActive, f >= kOn);
        // True from the first frame the controller is on, not from a later press.
        EXPECT_EQ(h.a.currentState, f >= kOn) << "A is held from frame 4";
        EXPECT_EQ(h.location[1].locationFlags != 0, f >= kOn);
        XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
        ei.displayTime = fs.predictedDisplayTime;
        ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
    }
    c.destroyExpectingSilence();
}

// The nine interaction profiles of OpenXR 1.0: a button the scenario presses,
// a pose (none on the headset's and the gamepad's), the button's localized
// name (user path, profile and component), and paths it lacks: those of
// other profiles, of the other hand, and components its inputs do not have.
struct CoreProfile {
    // Becomes the suffix of the test's name, so it may contain only letters, digits and
    // underscores.
    const char* name;
    const char* profile;
    // Must contain "/input/": the test cuts the user path off in front of it.
    const char* button;
    // Null where the profile has no pose. The test then expects the pose action to be inactive and
    // its space to have no flags.
    const char* pose;
    const char* buttonName;
    // Each of these is suggested by itself and must be refused with XR_ERROR_PATH_UNSUPPORTED.
    std::vector<const char*> lacks;
};
void PrintTo(const CoreProfile& c, std::ostream* os) { *os << c.profile; }

// Used in two ways: a row is the parameter of one test, and each test also suggests bindings from
// all the rows. A wrong path in one row therefore fails the others too.
const CoreProfile kCoreProfiles[] = {
    {"simple",
     "/interaction_profiles/khr/simple_controller",
     "/user/hand/right/input/select/click",
     "/user/hand/right/input/grip/pose",
     "Right Hand Simple Controller input/select/click",
     {"/user/hand/right/input/a/click", "/user/hand/right/input/trigger/value", "/user/hand/left/input/squeeze/click",
      "/user/head/input/system/click"}},
    {"daydream",
     "/interaction_profiles/google/daydream_controller",
     "/user/hand/right/input/trackpad/click",
     "/user/hand/right/input/aim/pose",
     "Right Hand Daydream Controller input/trackpad/click",
     {"/user/hand/right/input/trigger/value", "/user/hand/right/input/menu/click", "/user/hand/left/output/haptic",
      "/user/hand/right/input/trackpad/force"}},
    {"vive",
     "/interaction_profiles/htc/vive_controller",
     "/user/hand/right/input/trigger/click",
     "/user/hand/right/input/grip/pose",
     "Right Hand Vive Controller input/trigger/click",
     {"/user/hand/right/input/a/click", "/user/hand/left/input/thumbstick/x", "/user/hand/right/input/squeeze/value",
      "/user/hand/right/input/trigger/touch"}},
    {"vive_pro",
     "/interaction_profiles/htc/vive_pro",
     "/user/head/input/volume_up/click",
     nullptr,
     "Head Vive Pro input/volume_up/click",
     {"/user/hand/right/input/system/click", "/user/head/input/menu/click", "/user/head/output/haptic"}},
    {"wmr",
     "/interaction_profiles/microsoft/motion_controller",
     "/user/hand/right/input/squeeze/click",
     "/user/hand/right/input/grip/pose",
     "Right Hand Mixed Reality Motion Controller input/squeeze/click",
     {"/user/hand/right/input/squeeze/value", "/user/hand/right/input/system/click", "/user/hand/left/input/a/click",
      "/user/hand/right/input/trackpad/force"}},
    {"xbox",
     "/interaction_profiles/microsoft/xbox_controller",
     "/user/gamepad/input/a/click",
     nullptr,
     "Gamepad Xbox Controller input/a/click",
     {"/user/gamepad/input/trigger/value", "/user/hand/right/input/a/click", "/user/gamepad/input/system/click"}},
    {"go",
     "/interaction_profiles/oculus/go_controller",
     "/user/hand/right/input/back/click",
     "/user/hand/right/input/aim/pose",
     "Right Hand Go Controller input/back/click",
     {"/user/hand/right/input/menu/click", "/user/hand/right/input/a/click", "/user/hand/left/output/haptic",
      "/user/hand/right/input/trigger/value"}},
    {"touch",
     "/interaction_profiles/oculus/touch_controller",
     "/user/hand/right/input/a/click",
     "/user/hand/right/input/grip/pose",
     "Right Hand Touch Controller input/a/click",
     {"/user/hand/left/input/a/click", "/user/hand/right/input/menu/click", "/user/hand/right/input/x/click",
      "/user/hand/left/input/b/touch", "/user/hand/left/input/system/click", "/user/hand/right/input/trackpad/x",
      "/user/hand/right/input/squeeze/click", "/user/hand/right/input/thumbstick/force"}},
    {"index",
     "/interaction_profiles/valve/index_controller",
     "/user/hand/right/input/a/click",
     "/user/hand/right/input/grip/pose",
     "Right Hand Index Controller input/a/click",
     {"/user/hand/right/input/menu/click", "/user/hand/right/input/trackpad/click", "/user/hand/left/input/x/click",
      "/user/hand/right/input/squeeze/click"}},
};

class SimxrCoreProfiles : public ::testing::TestWithParam<CoreProfile> {};

// As applications do, the client suggests bindings for all nine at once;
// whichever the controllers are, its button and pose work.
TEST_P(SimxrCoreProfiles, EveryCoreProfileBindsAndReads) {
    const CoreProfile& row = GetParam();
    ScenarioClient sc(fastScenario({{"profile", row.profile}, {"events", {{{"frame", 4}, {"press", row.button}}}}}));
    Client& c = sc.client;
    // Set up step by step and not through startAll, because the test brings its own action set and
    // a session accepts xrAttachSessionActionSets only once.
    ASSERT_EQ(c.createInstance(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.getSystem());
    ASSERT_NO_FATAL_FAILURE(c.createVulkan());
    ASSERT_EQ(c.createSession(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.createStage());
    XrActionSetCreateInfo si{XR_TYPE_ACTION_SET_CREATE_INFO};
    std::strcpy(si.actionSetName, "profiles");
    std::strcpy(si.localizedActionSetName, "Profiles");
    XrActionSet set = XR_NULL_HANDLE;
    ASSERT_EQ(xrCreateActionSet(c.instance, &si, &set), XR_SUCCESS);
    XrAction button = XR_NULL_HANDLE, pose = XR_NULL_HANDLE;
    // Reused for both actions with the name and type changed. It names no subaction paths, so the
    // state queries below leave theirs null.
    XrActionCreateInfo ai{XR_TYPE_ACTION_CREATE_INFO};
    std::strcpy(ai.actionName, "button");
    std::strcpy(ai.localizedActionName, "Button");
    ai.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
    ASSERT_EQ(xrCreateAction(set, &ai, &button), XR_SUCCESS);
    std::strcpy(ai.actionName, "pose");
    std::strcpy(ai.localizedActionName, "Pose");
    ai.actionType = XR_ACTION_TYPE_POSE_INPUT;
    ASSERT_EQ(xrCreateAction(set, &ai, &pose), XR_SUCCESS);
    // Suggests bindings for one profile and hands back the result for the caller to judge. The
    // vector is a copy owned by the lambda, so its data stays valid during the call.
    auto suggest = [&](const char* profile, std::vector<XrActionSuggestedBinding> bindings) {
        XrInteractionProfileSuggestedBinding sb{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
        sb.interactionProfile = c.path(profile);
        sb.countSuggestedBindings = static_cast<uint32_t>(bindings.size());
        sb.suggestedBindings = bindings.data();
        return xrSuggestInteractionProfileBindings(c.instance, &sb);
    };
    // A path the profile lacks is refused whatever the action's type.
    for (const char* lacked : row.lacks) {
        EXPECT_EQ(suggest(row.profile, {{button, c.path(lacked)}}), XR_ERROR_PATH_UNSUPPORTED) << lacked;
    }
    // A profile of an extension the instance did not enable.
    EXPECT_EQ(suggest("/interaction_profiles/htc/vive_cosmos_controller", {{button, c.path(row.button)}}),
              XR_ERROR_PATH_UNSUPPORTED);
    // All of this must come before the action set is attached, since OpenXR refuses suggestions
    // afterwards.
    for (const CoreProfile& p : kCoreProfiles) {
        std::vector<XrActionSuggestedBinding> b{{button, c.path(p.button)}};
        if (p.pose != nullptr) b.push_back({pose, c.path(p.pose)});
        EXPECT_EQ(suggest(p.profile, b), XR_SUCCESS) << p.profile;
    }
    XrSessionActionSetsAttachInfo at{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    at.countActionSets = 1;
    at.actionSets = &set;
    ASSERT_EQ(xrAttachSessionActionSets(c.session, &at), XR_SUCCESS);
    XrSpace poseSpace = XR_NULL_HANDLE;
    XrActionSpaceCreateInfo ci{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    ci.action = pose;
    // The braces leave the quaternion all zero, which is not a rotation. Setting w to 1 makes it
    // the identity.
    ci.poseInActionSpace.orientation.w = 1;
    ASSERT_EQ(xrCreateActionSpace(c.session, &ci, &poseSpace), XR_SUCCESS);
    ASSERT_TRUE(c.pollUntilRunning()) << "the session never began";
    // Declared outside the loop so that the values of the last frame can be checked after it.
    XrActionStateBoolean pressed{XR_TYPE_ACTION_STATE_BOOLEAN};
    XrActionStatePose poseState{XR_TYPE_ACTION_STATE_POSE};
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    // Frames 0 to 6: the last one is two frames after the press at 4. No check for running is
    // needed, as the session has already begun.
    for (int frame = 0; frame < 7; ++frame) {
        c.pumpEvents();
        XrFrameState fs{XR_TYPE_FRAME_STATE};
        ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
        ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
        XrActiveActionSet active{set, XR_NULL_PATH};
        XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
        sync.countActiveActionSets = 1;
        sync.activeActionSets = &active;
        // The result is not checked, because syncs before focus return XR_SESSION_NOT_FOCUSED.
        // Focus is checked once after the loop.
        xrSyncActions(c.session, &sync);
        XrActionStateGetInfo gi{XR_TYPE_ACTION_STATE_GET_INFO};
        gi.action = button;
        ASSERT_EQ(xrGetActionStateBoolean(c.session, &gi, &pressed), XR_SUCCESS);
        gi.action = pose;
        ASSERT_EQ(xrGetActionStatePose(c.session, &gi, &poseState), XR_SUCCESS);
        // Reset so that flags from the frame before cannot pass for this frame's.
        location = {XR_TYPE_SPACE_LOCATION};
        // Must succeed even for profiles without a pose: an unbound space is located with no
        // flags, not with an error.
        ASSERT_EQ(xrLocateSpace(poseSpace, c.stage, fs.predictedDisplayTime, &location), XR_SUCCESS);
        XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
        ei.displayTime = fs.predictedDisplayTime;
        ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
    }
    EXPECT_EQ(c.state, XR_SESSION_STATE_FOCUSED);
    EXPECT_TRUE(pressed.isActive);
    EXPECT_TRUE(pressed.currentState);
    EXPECT_EQ(poseState.isActive, row.pose != nullptr);
    EXPECT_EQ(location.locationFlags != 0, row.pose != nullptr);
    // Takes the characters in front of "/input/": "/user/head/input/volume_up/click" gives
    // "/user/head".
    std::string user(row.button, std::string(row.button).find("/input/"));
    XrInteractionProfileState ps{XR_TYPE_INTERACTION_PROFILE_STATE};
    ASSERT_EQ(xrGetCurrentInteractionProfile(c.session, c.path(user.c_str()), &ps), XR_SUCCESS);
    EXPECT_EQ(ps.interactionProfile, c.path(row.profile));
    uint32_t n = 0;
    XrBoundSourcesForActionEnumerateInfo bi{XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
    bi.action = button;
    // A capacity of 0 asks for the count alone, and the second call then fills a vector of that
    // size.
    ASSERT_EQ(xrEnumerateBoundSourcesForAction(c.session, &bi, 0, &n, nullptr), XR_SUCCESS);
    std::vector<XrPath> sources(n);
    ASSERT_EQ(xrEnumerateBoundSourcesForAction(c.session, &bi, n, &n, sources.data()), XR_SUCCESS);
    // Nine profiles were suggested for this action, but the one source listed is that of the
    // profile in use.
    EXPECT_EQ(sources, std::vector<XrPath>{c.path(row.button)});
    XrInputSourceLocalizedNameGetInfo ni{XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
    ni.sourcePath = c.path(row.button);
    ni.whichComponents = XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT |
                         XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT |
                         XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT;
    // The size returned includes the terminating null character.
    ASSERT_EQ(xrGetInputSourceLocalizedName(c.session, &ni, 0, &n, nullptr), XR_SUCCESS);
    std::string name(n, '\0');
    ASSERT_EQ(xrGetInputSourceLocalizedName(c.session, &ni, n, &n, name.data()), XR_SUCCESS);
    // Compared as a C string: name holds the terminator as one of its characters, so comparing it
    // as a std::string would fail.
    EXPECT_STREQ(name.c_str(), row.buttonName);
    c.destroyExpectingSilence();
}

INSTANTIATE_TEST_SUITE_P(Core, SimxrCoreProfiles, ::testing::ValuesIn(kCoreProfiles),
                         [](const ::testing::TestParamInfo<CoreProfile>& i) { return std::string(i.param.name); });

// Tries a vibration without focus, with focus and on an action of the wrong type, then checks that
// the log holds the accepted one alone.
TEST(SimxrInput, HapticsAreAcceptedWhenFocusedAndLogged) {
    ScenarioClient sc(json{{"pacing", "fast"}, {"system", {{"recommended_width", 64}, {"recommended_height", 64}}}});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    XrHapticActionInfo hi{XR_TYPE_HAPTIC_ACTION_INFO};
    hi.action = c.haptic;
    hi.subactionPath = c.handPath[1];
    XrHapticVibration v{XR_TYPE_HAPTIC_VIBRATION};
    // In nanoseconds: 20 ms.
    v.duration = 20000000;
    v.frequency = XR_FREQUENCY_UNSPECIFIED;
    v.amplitude = 0.5f;
    // Not focused yet.
    EXPECT_EQ(xrApplyHapticFeedback(c.session, &hi, reinterpret_cast<XrHapticBaseHeader*>(&v)), XR_SESSION_NOT_FOCUSED);
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_FOCUSED));
    c.frame();
    XrFrameState fs{XR_TYPE_FRAME_STATE};
    ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
    ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
    EXPECT_EQ(c.readHands(fs.predictedDisplayTime).sync, XR_SUCCESS);  // the runtime binds at the first sync
    EXPECT_EQ(xrApplyHapticFeedback(c.session, &hi, reinterpret_cast<XrHapticBaseHeader*>(&v)), XR_SUCCESS);
    EXPECT_EQ(xrStopHapticFeedback(c.session, &hi), XR_SUCCESS);
    // Same hand and same vibration, but on an action that is not a haptic output, so the action's
    // type is the one thing to refuse.
    XrHapticActionInfo wrong = hi;
    wrong.action = c.startTest;
    EXPECT_EQ(xrApplyHapticFeedback(c.session, &wrong, reinterpret_cast<XrHapticBaseHeader*>(&v)),
              XR_ERROR_ACTION_TYPE_MISMATCH);
    XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
    ei.displayTime = fs.predictedDisplayTime;
    ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
    c.frame();
    c.destroy();
    auto log = readLog(sc.logFile());
    int found = 0;
    for (const auto& line : log) {
        // Looks through all the lines, because the frame in which the vibration was sent depends
        // on when focus came.
        for (const auto& h : line["haptics"]) {
            // Entries without an amplitude are passed over and do not count as vibrations.
            if (h.contains("amplitude")) {
                EXPECT_EQ(h["action"], "haptic");
                EXPECT_EQ(h["subaction"], "/user/hand/right");
                EXPECT_EQ(h["bound"], json::array({"/user/hand/right/output/haptic"}));
                EXPECT_EQ(h["duration"], 20000000);
                EXPECT_FLOAT_EQ(h["amplitude"].get<float>(), 0.5f);
                ++found;
            }
        }
    }
    // Three calls to apply the vibration were made and one succeeded. The two refused ones must
    // leave no vibration in the log.
    EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace simxr_test
