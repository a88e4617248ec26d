// The modelled pose of every answer, against the scenario that defines it:
// jitter shapes and their spread, drifts, offsets kept from a recovery, the
// tracking states real runtimes have (inferred, frozen, snapped, dropouts),
// the predictor's lag and history, and velocities; and the frame log that
// carries each answer for the recorder's comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <vector>

#include "client.h"

namespace simxr_test {
namespace {

using nlohmann::json;

constexpr XrSpaceLocationFlags kOrientationBits =
    XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT;
constexpr XrSpaceLocationFlags kAllBits =
    kOrientationBits | XR_SPACE_LOCATION_POSITION_VALID_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
constexpr XrSpaceLocationFlags kInferredBits = kOrientationBits | XR_SPACE_LOCATION_POSITION_VALID_BIT;
constexpr XrSpaceVelocityFlags kBothVelocities =
    XR_SPACE_VELOCITY_LINEAR_VALID_BIT | XR_SPACE_VELOCITY_ANGULAR_VALID_BIT;

// 100 Hz, so that a period is exactly 10 ms.
constexpr XrTime kPeriod = 10000000;
constexpr XrTime kMs = 1000000;

json scenarioAt100Hz(const json& extra) {
    json s = fastScenario(extra);
    s["refresh_hz"] = 100;
    return s;
}

// One answer of xrLocateSpace with a chained velocity.
struct Answer {
    XrSpaceLocationFlags flags = 0;
    XrPosef pose{};
    XrSpaceVelocityFlags velocityFlags = 0;
    XrVector3f linear{}, angular{};
};

Answer locate(XrSpace space, XrSpace base, XrTime time) {
    XrSpaceVelocity velocity{XR_TYPE_SPACE_VELOCITY};
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION, &velocity};
    EXPECT_EQ(xrLocateSpace(space, base, time, &location), XR_SUCCESS);
    return {location.locationFlags, location.pose, velocity.velocityFlags, velocity.linearVelocity,
            velocity.angularVelocity};
}

// Runs frames 0 to `last` from the session's start; from frame 1 on (the
// first with the actions focused) `each` runs inside the frame after a sync,
// with the frame's number and display time.
void runFrames(Client& c, int last, const std::function<void(int, XrTime)>& each) {
    ASSERT_TRUE(c.pollUntilRunning());
    for (int frame = 0; frame <= last; ++frame) {
        c.pumpEvents();
        ASSERT_TRUE(c.running) << "stopped at frame " << frame;
        XrFrameState fs{XR_TYPE_FRAME_STATE};
        ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
        ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
        if (frame > 0) {
            c.syncActions();
            each(frame, fs.predictedDisplayTime);
        }
        XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
        ei.displayTime = fs.predictedDisplayTime;
        ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
    }
}

double sq(double v) { return v * v; }

// The rotation vector of a unit quaternion, in degrees.
std::array<double, 3> rotationVectorDeg(const XrQuaternionf& q) {
    const double s = std::sqrt(sq(q.x) + sq(q.y) + sq(q.z));
    if (s == 0) return {0, 0, 0};
    const double angle = 2 * std::atan2(s, static_cast<double>(q.w)) * 180.0 / M_PI;
    return {q.x / s * angle, q.y / s * angle, q.z / s * angle};
}

// Figures of a sample of offsets, each series one axis in frame order.
struct Spread {
    double deviation = 0;      // standard deviation
    double kurtosis = 0;       // 3 for a normal distribution, 1.8 uniform, 2.7 bell
    double ksDistance = 0;     // Kolmogorov-Smirnov distance of the standardised values from the normal
    double successiveRms = 0;  // RMS of frame-to-frame differences
    double correlation = 0;    // between successive frames
};

Spread spreadOf(const std::vector<std::vector<double>>& series) {
    std::vector<double> all;
    for (const auto& s : series) all.insert(all.end(), s.begin(), s.end());
    const double n = static_cast<double>(all.size());
    const double mean = std::accumulate(all.begin(), all.end(), 0.0) / n;
    double m2 = 0, m4 = 0;
    for (double v : all) {
        m2 += sq(v - mean);
        m4 += sq(sq(v - mean));
    }
    m2 /= n;
    m4 /= n;
    Spread r;
    r.deviation = std::sqrt(m2);
    r.kurtosis = m4 / sq(m2);
    std::vector<double> z;
    for (double v : all) z.push_back((v - mean) / r.deviation);
    std::sort(z.begin(), z.end());
    for (size_t i = 0; i < z.size(); ++i) {
        const double cdf = 0.5 * std::erfc(-z[i] / std::sqrt(2.0));
        r.ksDistance = std::max({r.ksDistance, std::fabs(cdf - static_cast<double>(i) / n),
                                 std::fabs(cdf - static_cast<double>(i + 1) / n)});
    }
    double diffs = 0, cross = 0, count = 0;
    for (const auto& s : series) {
        for (size_t i = 1; i < s.size(); ++i) {
            diffs += sq(s[i] - s[i - 1]);
            cross += (s[i] - mean) * (s[i - 1] - mean);
            ++count;
        }
    }
    r.successiveRms = std::sqrt(diffs / count);
    r.correlation = cross / count / m2;
    return r;
}

// Gaussian jitter: per axis a normal spread of the standard deviation the
// scenario gives, in position and orientation, new in every frame and the
// same for every query of one frame; for a hand and for the head.
TEST(SimxrTruth, GaussianJitterHasItsStandardDeviationAndIsNormal) {
    struct Case {
        const char* device;
        double jitterMm, jitterDeg;
    };
    for (const Case& k : {Case{"right", 2.0, 1.5}, Case{"head", 0.3, 0.05}}) {
        SCOPED_TRACE(k.device);
        json tracker = {{"jitter_mm", k.jitterMm},
                        {"jitter_shape", "gaussian"},
                        {"orientation_jitter_deg", k.jitterDeg},
                        {"seed", 11}};
        json s = scenarioAt100Hz({{"right", {{"position", {0.2, 1.0, -0.3}}}}});
        s[k.device].update(tracker);
        ScenarioClient sc(s, {.xrValidation = false, .vkValidation = false});
        Client& c = sc.client;
        ASSERT_NO_FATAL_FAILURE(c.startAll());
        const bool head = std::string(k.device) == "head";
        const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
        const XrSpace located = head ? view : c.handSpace[1];
        const XrVector3f rest = head ? XrVector3f{0, 1.7f, 0} : XrVector3f{0.2f, 1.0f, -0.3f};
        constexpr int kFrames = 2000;
        std::vector<std::vector<double>> offsets(3), angles(3);
        ASSERT_NO_FATAL_FAILURE(runFrames(c, kFrames, [&](int, XrTime t) {
            const Answer a = locate(located, c.stage, t);
            ASSERT_EQ(a.flags, kAllBits);
            const Answer again = locate(located, c.stage, t);
            ASSERT_EQ(std::memcmp(&a.pose, &again.pose, sizeof a.pose), 0) << "one pose per frame";
            offsets[0].push_back((a.pose.position.x - rest.x) * 1000.0);
            offsets[1].push_back((a.pose.position.y - rest.y) * 1000.0);
            offsets[2].push_back((a.pose.position.z - rest.z) * 1000.0);
            const auto v = rotationVectorDeg(a.pose.orientation);
            for (int axis = 0; axis < 3; ++axis) angles[axis].push_back(v[axis]);
        }));
        for (const auto& [name, series, sigma] : {std::tuple{"position (mm)", offsets, k.jitterMm},
                                                  std::tuple{"orientation (degrees)", angles, k.jitterDeg}}) {
            SCOPED_TRACE(name);
            const Spread spread = spreadOf(series);
            EXPECT_NEAR(spread.deviation, sigma, 0.04 * sigma);
            EXPECT_NEAR(spread.successiveRms, sigma * std::sqrt(2.0), 0.05 * sigma);
            EXPECT_NEAR(spread.correlation, 0, 0.05) << "each frame draws anew";
            // Normal, not uniform (1.8) nor bell-shaped (2.7): 6000 draws put the
            // kurtosis within 0.2 of 3 and the KS distance under 1.63/sqrt(n).
            EXPECT_NEAR(spread.kurtosis, 3.0, 0.2);
            EXPECT_LT(spread.ksDistance, 1.63 / std::sqrt(3.0 * kFrames));
        }
        c.destroy();
    }
}

// A drift moves a device by its rate from frame 0's display time on, and is
// the velocity it reports; the local space stays where the head started.
TEST(SimxrTruth, DriftIsLinearInTimeFromTheFirstDisplayTime) {
    ScenarioClient sc(scenarioAt100Hz(json::parse(R"({
        "right": {"position": [0.2, 1.0, -0.3], "drift_mm_per_min": [1.0, 0, -2.0]},
        "head": {"drift_mm_per_min": [0, 0.5, 0]}})")));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    const XrSpace local = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    struct Device {
        const char* name;
        XrSpace space;
        XrVector3f rest;
        std::array<double, 3> mmPerMin;
    };
    const Device devices[] = {{"right", c.handSpace[1], {0.2f, 1.0f, -0.3f}, {1.0, 0, -2.0}},
                              {"head", view, {0, 1.7f, 0}, {0, 0.5, 0}}};
    constexpr double kNsPerMin = 60e9;
    int checked = 0;
    ASSERT_NO_FATAL_FAILURE(runFrames(c, 5, [&](int frame, XrTime t) {
        const XrTime first = t - frame * kPeriod;  // frame 0's display time
        // Now, 30 minutes ahead (a future time: answered as modelled), and
        // before the first display time (no drift yet).
        for (const XrTime when : {t, first + 30 * XrTime{60000000000}, first - 5 * kPeriod}) {
            const double minutes = static_cast<double>(std::max<XrTime>(when - first, 0)) / kNsPerMin;
            for (const Device& d : devices) {
                SCOPED_TRACE(std::string(d.name) + " at frame " + std::to_string(frame) + ", " +
                             std::to_string(minutes) + " min");
                const Answer a = locate(d.space, c.stage, when);
                ASSERT_EQ(a.flags, kAllBits);
                EXPECT_NEAR(a.pose.position.x, d.rest.x + d.mmPerMin[0] * minutes / 1000, 1e-6);
                EXPECT_NEAR(a.pose.position.y, d.rest.y + d.mmPerMin[1] * minutes / 1000, 1e-6);
                EXPECT_NEAR(a.pose.position.z, d.rest.z + d.mmPerMin[2] * minutes / 1000, 1e-6);
                EXPECT_EQ(a.velocityFlags, kBothVelocities);
                const double scale = when > first ? 1.0 / 60000 : 0;  // mm/min in m/s
                EXPECT_FLOAT_EQ(a.linear.x, static_cast<float>(d.mmPerMin[0] * scale));
                EXPECT_FLOAT_EQ(a.linear.y, static_cast<float>(d.mmPerMin[1] * scale));
                EXPECT_FLOAT_EQ(a.linear.z, static_cast<float>(d.mmPerMin[2] * scale));
                ++checked;
            }
            const Answer l = locate(local, c.stage, when);
            EXPECT_FLOAT_EQ(l.pose.position.y, 1.7f) << "the local space does not drift with the head";
        }
    }));
    EXPECT_EQ(checked, 30);
    c.destroyExpectingSilence();
}

// The predictor: a 0.5 m/s move located ahead with 10 ms of lag is answered
// 5.0 mm behind, a still hand exactly; a time 10 ms old or more is answered
// as it was, within the history; older ones have no position.
TEST(SimxrTruth, PredictorAnswersWithItsLagAndItsHistory) {
    struct Case {
        const char* name;
        int historyMs;    // -1: no history field
        XrTime asked;     // relative to the frame's display time
        XrTime answered;  // relative to the frame's display time
        XrSpaceLocationFlags flags;
    };
    // In fast pacing the present is one period before the frame's display time.
    const Case cases[] = {
        {"a future time, one period ahead of the present", 200, 0, -10 * kMs, kAllBits},
        {"far in the future", 200, 500 * kMs, 490 * kMs, kAllBits},
        {"between the present and the lag", 200, -15 * kMs, -20 * kMs, kAllBits},
        {"the lag old exactly", 200, -20 * kMs, -20 * kMs, kAllBits},
        {"in the history", 200, -100 * kMs, -100 * kMs, kAllBits},
        {"at the end of the history", 200, -210 * kMs, -210 * kMs, kAllBits},
        {"beyond the history", 200, -220 * kMs, -220 * kMs, kOrientationBits},
        {"no history: a future time", 0, 0, -10 * kMs, kAllBits},
        {"no history: the present", 0, -10 * kMs, -20 * kMs, kAllBits},
        {"no history: a past time", 0, -11 * kMs, -20 * kMs, kOrientationBits},
        {"unbounded history", -1, -300 * kMs, -300 * kMs, kAllBits},
    };
    for (const int history : {200, 0, -1}) {
        SCOPED_TRACE("history " + std::to_string(history));
        json prediction = {{"lag_ms", 10}};
        if (history >= 0) prediction["history_ms"] = history;
        // Right: 0.5 m/s along x from frame 0 on; left: still.
        ScenarioClient sc(scenarioAt100Hz({{"prediction", prediction},
                                           {"right",
                                            {{"position", {0.0, 1.0, -0.3}},
                                             {"interpolate", true},
                                             {"path", {{0, 0.0, 1.0, -0.3}, {10000, 50.0, 1.0, -0.3}}}}}}));
        Client& c = sc.client;
        ASSERT_NO_FATAL_FAILURE(c.startAll());
        std::vector<std::pair<XrTime, XrTime>> logged;  // per locate: asked, answered
        ASSERT_NO_FATAL_FAILURE(runFrames(c, 60, [&](int frame, XrTime t) {
            if (frame < 50) return;
            const XrTime first = t - frame * kPeriod;
            for (const Case& k : cases) {
                if (k.historyMs != history) continue;
                SCOPED_TRACE(std::string(k.name) + " at frame " + std::to_string(frame));
                const Answer a = locate(c.handSpace[1], c.stage, t + k.asked);
                ASSERT_EQ(a.flags, k.flags);
                logged.emplace_back(t + k.asked, t + k.answered);
                if (k.flags & XR_SPACE_LOCATION_POSITION_VALID_BIT) {
                    const double x = 0.5 * static_cast<double>(t + k.answered - first) / 1e9;
                    EXPECT_NEAR(a.pose.position.x, x, 1e-6);
                    EXPECT_EQ(a.velocityFlags, kBothVelocities);
                    EXPECT_FLOAT_EQ(a.linear.x, 0.5f);
                } else {
                    EXPECT_EQ(a.velocityFlags, XR_SPACE_VELOCITY_ANGULAR_VALID_BIT);
                }
                const Answer still = locate(c.handSpace[0], c.stage, t + k.asked);
                EXPECT_EQ(still.flags, k.flags);
                if (k.flags & XR_SPACE_LOCATION_POSITION_VALID_BIT) {
                    EXPECT_EQ(still.pose.position.x, -0.2f) << "a still hand shows no prediction error";
                }
            }
            if (history == 200) {
                // The prediction error at the frame's own time: 5.0 mm.
                const Answer ahead = locate(c.handSpace[1], c.stage, t);
                const double truth = 0.5 * static_cast<double>(t - first) / 1e9;
                EXPECT_NEAR((truth - ahead.pose.position.x) * 1000, 5.0, 0.001);
                logged.emplace_back(t, t - 10 * kMs);
            }
        }));
        c.destroyExpectingSilence();
        // The frame log says for each locate which time was answered.
        std::vector<std::pair<XrTime, XrTime>> inLog;
        for (const json& line : readLog(sc.logFile())) {
            for (const json& l : line["locates"]) {
                if (l.value("hand", "") == "right") inLog.emplace_back(l["time"], l["answered_time"]);
            }
        }
        EXPECT_EQ(inLog, logged);
    }
}

// A found event's offset stays with the device until another replaces it.
TEST(SimxrTruth, OffsetFromARecoveryIsKept) {
    ScenarioClient sc(scenarioAt100Hz(json::parse(R"({
        "right": {"position": [0.2, 1.0, -0.3]},
        "events": [
          {"frame": 10, "tracking": "lost", "hand": "right"},
          {"frame": 60, "tracking": "found", "hand": "right", "offset_mm": [20, 0, -5]},
          {"frame": 70, "tracking": "position_lost", "hand": "right"},
          {"frame": 75, "tracking": "found", "hand": "right"},
          {"frame": 90, "tracking": "found", "hand": "right", "offset_mm": [0, 0, 0]},
          {"frame": 20, "head_tracking": "lost"},
          {"frame": 30, "head_tracking": "found", "offset_mm": [0, 3, 0]}]})")));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    struct Span {
        int from, to;  // frames [from, to)
        XrSpaceLocationFlags flags;
        float dx, dz;  // metres
    };
    const Span spans[] = {{1, 10, kAllBits, 0, 0},
                          {10, 60, 0, 0, 0},
                          {60, 70, kAllBits, 0.02f, -0.005f},
                          {70, 75, kOrientationBits, 0, 0},
                          {75, 90, kAllBits, 0.02f, -0.005f},
                          {90, 100, kAllBits, 0, 0}};
    int checked = 0;
    ASSERT_NO_FATAL_FAILURE(runFrames(c, 99, [&](int frame, XrTime t) {
        for (const Span& s : spans) {
            if (frame < s.from || frame >= s.to) continue;
            SCOPED_TRACE("frame " + std::to_string(frame));
            const Answer a = locate(c.handSpace[1], c.stage, t);
            EXPECT_EQ(a.flags, s.flags);
            if (s.flags & XR_SPACE_LOCATION_POSITION_VALID_BIT) {
                EXPECT_NEAR(a.pose.position.x, 0.2f + s.dx, 1e-6);
                EXPECT_NEAR(a.pose.position.z, -0.3f + s.dz, 1e-6);
            }
            ++checked;
        }
        const Answer h = locate(view, c.stage, t);
        if (frame < 20 || frame >= 30) {
            EXPECT_NEAR(h.pose.position.y, frame < 20 ? 1.7f : 1.703f, 1e-6);
        }
    }));
    EXPECT_EQ(checked, 99);
    c.destroyExpectingSilence();
}

// The tracking states real runtimes have, each at its frames: an inferred
// position (valid, not tracked) running away at its rate, a pose frozen bit
// for bit with the tracked bits still set, a snap to the stage's origin, and
// what the frame log says of each.
TEST(SimxrTruth, InferredFrozenAndSnappedPosesAtTheirFrames) {
    // Right: 0.5 m/s along x; left: still, with jitter, so that a frozen
    // pose that were drawn again would differ.
    ScenarioClient sc(scenarioAt100Hz(json::parse(R"({
        "left": {"position": [-0.2, 1.0, -0.3], "jitter_mm": 1, "seed": 5},
        "right": {"position": [0.0, 1.0, -0.3], "interpolate": true, "path": [[0, 0.0, 1.0, -0.3], [10000, 50.0, 1.0, -0.3]],
                  "inferred_drift_mm_per_s": [0, 100, -50]},
        "events": [
          {"frame": 20, "tracking": "frozen", "hand": "right"},
          {"frame": 20, "tracking": "frozen", "hand": "left"},
          {"frame": 40, "tracking": "found", "hand": "right"},
          {"frame": 40, "tracking": "found", "hand": "left"},
          {"frame": 50, "tracking": "snap_to_origin", "hand": "right"},
          {"frame": 60, "tracking": "found", "hand": "right"},
          {"frame": 70, "tracking": "inferred", "hand": "right"},
          {"frame": 90, "tracking": "lost", "hand": "right"},
          {"frame": 95, "tracking": "found", "hand": "right"}]})")));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    enum class Expect { Moving, Frozen, Origin, Inferred, Lost };
    struct Span {
        int from, to;
        Expect right;
        XrSpaceLocationFlags flags;
        const char* state;  // the frame log's name
    };
    const Span spans[] = {
        {1, 20, Expect::Moving, kAllBits, "found"},  {20, 40, Expect::Frozen, kAllBits, "frozen"},
        {40, 50, Expect::Moving, kAllBits, "found"}, {50, 60, Expect::Origin, kAllBits, "snap_to_origin"},
        {60, 70, Expect::Moving, kAllBits, "found"}, {70, 90, Expect::Inferred, kInferredBits, "inferred"},
        {90, 95, Expect::Lost, 0, "lost"},           {95, 100, Expect::Moving, kAllBits, "found"}};
    Answer frozen[2];
    int checked = 0;
    ASSERT_NO_FATAL_FAILURE(runFrames(c, 99, [&](int frame, XrTime t) {
        const XrTime first = t - frame * kPeriod;
        const double x = 0.5 * static_cast<double>(t - first) / 1e9;  // where the right hand is
        const Answer left = locate(c.handSpace[0], c.stage, t);
        const Answer right = locate(c.handSpace[1], c.stage, t);
        if (frame == 20) {
            frozen[0] = left;
            frozen[1] = right;
        }
        for (const Span& s : spans) {
            if (frame < s.from || frame >= s.to) continue;
            SCOPED_TRACE("frame " + std::to_string(frame));
            ++checked;
            EXPECT_EQ(right.flags, s.flags);
            switch (s.right) {
                case Expect::Moving:
                    EXPECT_NEAR(right.pose.position.x, x, 1e-6);
                    EXPECT_FLOAT_EQ(right.linear.x, 0.5f);
                    break;
                case Expect::Frozen:
                    EXPECT_EQ(std::memcmp(&right.pose, &frozen[1].pose, sizeof right.pose), 0);
                    EXPECT_EQ(std::memcmp(&left.pose, &frozen[0].pose, sizeof left.pose), 0);
                    EXPECT_EQ(left.flags, kAllBits);
                    EXPECT_NEAR(frozen[1].pose.position.x, 0.5 * 20 * kPeriod / 1e9, 1e-6);
                    EXPECT_EQ(right.velocityFlags, kBothVelocities);
                    EXPECT_EQ(right.linear.x, 0.0f) << "a frozen pose does not move";
                    break;
                case Expect::Origin:
                    EXPECT_EQ(right.pose.position.x, 0.0f);
                    EXPECT_EQ(right.pose.position.y, 0.0f);
                    EXPECT_EQ(right.pose.position.z, 0.0f);
                    EXPECT_EQ(right.pose.orientation.w, 1.0f);
                    break;
                case Expect::Inferred: {
                    const double seconds = static_cast<double>((frame - 70) * kPeriod) / 1e9;
                    EXPECT_NEAR(right.pose.position.x, x, 1e-6);
                    EXPECT_NEAR(right.pose.position.y, 1.0 + 0.1 * seconds, 1e-6);
                    EXPECT_NEAR(right.pose.position.z, -0.3 - 0.05 * seconds, 1e-6);
                    EXPECT_EQ(right.velocityFlags, kBothVelocities);
                    EXPECT_FLOAT_EQ(right.linear.y, 0.1f);
                    break;
                }
                case Expect::Lost:
                    EXPECT_EQ(right.velocityFlags, 0u);
                    break;
            }
        }
        if (frame == 41) {
            EXPECT_NE(std::memcmp(&left.pose, &frozen[0].pose, sizeof left.pose), 0) << "found again";
        }
    }));
    EXPECT_EQ(checked, 99);
    c.destroyExpectingSilence();
    const auto log = readLog(sc.logFile());
    ASSERT_GE(log.size(), 100u);
    for (const Span& s : spans) {
        for (int f = s.from; f < s.to; ++f) {
            SCOPED_TRACE("log frame " + std::to_string(f));
            EXPECT_EQ(log[f]["tracking_state"]["right"], s.state);
            // The truth beside the flags: only a found hand's position is its own.
            EXPECT_EQ(log[f]["position_tracked"]["right"], s.right == Expect::Moving);
            EXPECT_EQ(log[f]["tracked"]["right"], s.right != Expect::Frozen && s.right != Expect::Lost);
            EXPECT_EQ(log[f]["hands"]["right"]["flags"], s.flags);
        }
    }
}

// Dropouts: about the share of frames the rate gives is lost, each on its
// own, for a hand and for the head; the frames around them keep their state.
TEST(SimxrTruth, DropoutsLoseTheirShareOfFrames) {
    ScenarioClient sc(scenarioAt100Hz(json::parse(R"({
        "right": {"dropout_rate": 0.1, "seed": 9},
        "head": {"dropout_rate": 0.02, "seed": 4}})")));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    constexpr int kFrames = 3000;
    std::vector<bool> handLost, headLost;
    ASSERT_NO_FATAL_FAILURE(runFrames(c, kFrames, [&](int, XrTime t) {
        const Answer right = locate(c.handSpace[1], c.stage, t);
        const Answer head = locate(view, c.stage, t);
        ASSERT_TRUE(right.flags == 0 || right.flags == kAllBits) << right.flags;
        ASSERT_TRUE(head.flags == 0 || head.flags == kAllBits) << head.flags;
        EXPECT_EQ(locate(c.handSpace[0], c.stage, t).flags, kAllBits) << "the left hand has no dropouts";
        handLost.push_back(right.flags == 0);
        headLost.push_back(head.flags == 0);
        EXPECT_EQ(locate(c.handSpace[1], c.stage, t).flags, right.flags) << "one answer per frame";
    }));
    const auto share = [](const std::vector<bool>& v) {
        return static_cast<double>(std::count(v.begin(), v.end(), true)) / static_cast<double>(v.size());
    };
    // Within three standard deviations of the rate.
    EXPECT_NEAR(share(handLost), 0.1, 3 * std::sqrt(0.1 * 0.9 / kFrames));
    EXPECT_NEAR(share(headLost), 0.02, 3 * std::sqrt(0.02 * 0.98 / kFrames));
    size_t successive = 0;
    for (size_t i = 1; i < handLost.size(); ++i) successive += handLost[i] && handLost[i - 1];
    EXPECT_NEAR(static_cast<double>(successive) / kFrames, 0.01, 0.006) << "frames drawn on their own";
    c.destroyExpectingSilence();
    const auto log = readLog(sc.logFile());
    for (size_t i = 0; i < handLost.size(); ++i) {
        EXPECT_EQ(log[i + 1]["tracking_state"]["right"], handLost[i] ? "dropout" : "found") << "frame " << i + 1;
    }
}

// Velocities relative to moving bases, as OpenXR defines them: of the
// space's origin relative to the base, in the base's frame. They agree with
// how the answered poses change over a millisecond.
TEST(SimxrTruth, VelocitiesAreRelativeToTheBaseAndInItsFrame) {
    // Right: 0.5 m/s along x; left: 0.2 m/s along -z; the head turned a
    // quarter about y and drifting up 0.01 m/s.
    ScenarioClient sc(scenarioAt100Hz(json::parse(R"({
        "head": {"orientation": [0, 0.7071068, 0, 0.7071068], "drift_mm_per_min": [0, 600, 0]},
        "left": {"position": [-0.2, 1.0, -0.3], "interpolate": true, "path": [[0, -0.2, 1.0, -0.3], [1000, -0.2, 1.0, -2.3]]},
        "right": {"position": [0.0, 1.0, -0.3], "interpolate": true, "path": [[0, 0.0, 1.0, -0.3], [1000, 5.0, 1.0, -0.3]]}})")));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    // A space 10 cm ahead of the right grip.
    XrActionSpaceCreateInfo ai{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    ai.action = c.gripPose[1];
    ai.poseInActionSpace = {{0, 0, 0, 1}, {0, 0, -0.1f}};
    XrSpace ahead = XR_NULL_HANDLE;
    ASSERT_EQ(xrCreateActionSpace(c.session, &ai, &ahead), XR_SUCCESS);
    struct Case {
        const char* name;
        XrSpace space, base;
        XrVector3f linear;  // m/s, in the base's frame
    };
    const Case cases[] = {
        {"right in the stage", c.handSpace[1], c.stage, {0.5f, 0, 0}},
        {"a point ahead of the right grip", ahead, c.stage, {0.5f, 0, 0}},
        {"right relative to left", c.handSpace[1], c.handSpace[0], {0.5f, 0, 0.2f}},
        // The head faces -x: the stage's +x is its +z, and its own drift is
        // taken away.
        {"right in the head", c.handSpace[1], view, {0, -0.01f, 0.5f}},
        {"the head in the stage", view, c.stage, {0, 0.01f, 0}},
    };
    int checked = 0;
    ASSERT_NO_FATAL_FAILURE(runFrames(c, 10, [&](int frame, XrTime t) {
        if (frame < 5) return;
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + " at frame " + std::to_string(frame));
            const Answer a = locate(k.space, k.base, t);
            ASSERT_EQ(a.velocityFlags, kBothVelocities);
            EXPECT_NEAR(a.linear.x, k.linear.x, 1e-6);
            EXPECT_NEAR(a.linear.y, k.linear.y, 1e-6);
            EXPECT_NEAR(a.linear.z, k.linear.z, 1e-6);
            EXPECT_NEAR(a.angular.x, 0, 1e-6);
            EXPECT_NEAR(a.angular.y, 0, 1e-6);
            const Answer before = locate(k.space, k.base, t - kMs), after = locate(k.space, k.base, t + kMs);
            for (const auto& [v, from, to] : {std::tuple{a.linear.x, before.pose.position.x, after.pose.position.x},
                                              std::tuple{a.linear.y, before.pose.position.y, after.pose.position.y},
                                              std::tuple{a.linear.z, before.pose.position.z, after.pose.position.z}}) {
                EXPECT_NEAR(v, (to - from) / 0.002, 2e-4) << "the poses' own rate";
            }
            ++checked;
        }
    }));
    EXPECT_EQ(checked, 30);
    EXPECT_EQ(xrDestroySpace(ahead), XR_SUCCESS);
    c.destroyExpectingSilence();
}

// The frame log carries every answer as the application got it: each
// locate with its spaces, times, flags, pose and velocity, and each view
// locate with both eyes; an inferred head has its position valid, not
// tracked, in the view state.
TEST(SimxrTruth, FrameLogHoldsEveryLocateAndViewAnswer) {
    ScenarioClient sc(scenarioAt100Hz(json::parse(R"({
        "prediction": {"lag_ms": 10, "history_ms": 50},
        "head": {"jitter_mm": 0.3, "jitter_shape": "gaussian", "orientation_jitter_deg": 0.05, "seed": 3,
                 "inferred_drift_mm_per_s": [5, 0, 0]},
        "right": {"position": [0.2, 1.0, -0.3], "jitter_mm": 0.3, "jitter_shape": "gaussian", "seed": 2},
        "events": [{"frame": 6, "head_tracking": "inferred"}, {"frame": 9, "head_tracking": "found"}]})")));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    const XrSpace local = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    // Each call's time on the runtime's clock (CLOCK_MONOTONIC) lies between
    // the client's readings of it before and after the call.
    struct Bracket {
        XrTime before, after;
    };
    struct Expected {
        json locates = json::array(), views = json::array();
        std::vector<Bracket> locateCalls, viewCalls;
    };
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::map<int, Expected> expected;
    const auto vec = [](const XrVector3f& v) { return json::array({v.x, v.y, v.z}); };
    const auto quat = [](const XrQuaternionf& q) { return json::array({q.x, q.y, q.z, q.w}); };
    ASSERT_NO_FATAL_FAILURE(runFrames(c, 12, [&](int frame, XrTime t) {
        struct Query {
            XrSpace space, base;
            const char *spaceName, *baseName, *hand;
            XrTime time, answered;
            bool velocity;
        };
        // Ahead (answered 10 ms earlier), and 100 ms back (beyond the history).
        const Query queries[] = {
            {c.handSpace[1], c.stage, "grip_pose_r", "stage", "right", t, t - 10 * kMs, true},
            {c.handSpace[0], local, "grip_pose_l", "local", "left", t, t - 10 * kMs, false},
            {view, c.stage, "view", "stage", nullptr, t - 100 * kMs, t - 100 * kMs, true},
        };
        for (const Query& q : queries) {
            XrSpaceVelocity v{XR_TYPE_SPACE_VELOCITY};
            XrSpaceLocation l{XR_TYPE_SPACE_LOCATION, q.velocity ? &v : nullptr};
            const XrTime before = now();
            ASSERT_EQ(xrLocateSpace(q.space, q.base, q.time, &l), XR_SUCCESS);
            expected[frame].locateCalls.push_back({before, now()});
            json e{{"space", q.spaceName},
                   {"base", q.baseName},
                   {"time", q.time},
                   {"answered_time", q.answered},
                   {"flags", l.locationFlags},
                   {"position", vec(l.pose.position)},
                   {"orientation", quat(l.pose.orientation)}};
            if (q.hand != nullptr) e["hand"] = q.hand;
            if (q.velocity) {
                e["velocity"] = {
                    {"flags", v.velocityFlags}, {"linear", vec(v.linearVelocity)}, {"angular", vec(v.angularVelocity)}};
            }
            expected[frame].locates.push_back(e);
        }
        for (const XrSpace base : {c.stage, view}) {
            XrViewLocateInfo li{XR_TYPE_VIEW_LOCATE_INFO};
            li.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
            li.displayTime = t;
            li.space = base;
            XrViewState vs{XR_TYPE_VIEW_STATE};
            XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
            uint32_t n = 0;
            const XrTime before = now();
            ASSERT_EQ(xrLocateViews(c.session, &li, &vs, 2, &n, views), XR_SUCCESS);
            expected[frame].viewCalls.push_back({before, now()});
            // Answered 10 ms (a frame) earlier: inferred from frame 7 to 9.
            const bool inferred = base == c.stage && frame >= 7 && frame < 10;
            EXPECT_EQ(vs.viewStateFlags, inferred ? XR_VIEW_STATE_ORIENTATION_VALID_BIT |
                                                        XR_VIEW_STATE_ORIENTATION_TRACKED_BIT |
                                                        XR_VIEW_STATE_POSITION_VALID_BIT
                                                  : kAllBits)
                << "frame " << frame;
            json eyes = json::array();
            for (const XrView& e : views) {
                eyes.push_back(
                    {{"position", vec(e.pose.position)},
                     {"orientation", quat(e.pose.orientation)},
                     {"fov", json::array({e.fov.angleLeft, e.fov.angleRight, e.fov.angleUp, e.fov.angleDown})}});
            }
            expected[frame].views.push_back({{"base", base == view ? "view" : "stage"},
                                             {"time", t},
                                             {"answered_time", base == view ? t : t - 10 * kMs},
                                             {"flags", vs.viewStateFlags},
                                             {"views", eyes}});
        }
    }));
    c.destroyExpectingSilence();
    const auto log = readLog(sc.logFile());
    ASSERT_GE(log.size(), 13u);
    for (const auto& [frame, e] : expected) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        json locates = log[frame]["locates"], views = log[frame]["views"];
        for (auto [entries, calls] : {std::pair{&locates, &e.locateCalls}, std::pair{&views, &e.viewCalls}}) {
            ASSERT_EQ(entries->size(), calls->size());
            for (size_t i = 0; i < calls->size(); ++i) {
                const XrTime called = (*entries)[i]["call_time"].get<XrTime>();
                EXPECT_GE(called, (*calls)[i].before);
                EXPECT_LE(called, (*calls)[i].after);
                (*entries)[i].erase("call_time");
            }
        }
        EXPECT_EQ(locates, e.locates);
        EXPECT_EQ(views, e.views);
        EXPECT_EQ(log[frame]["tracking_state"]["head"], frame >= 6 && frame < 9 ? "inferred" : "found");
    }
    // 100 ms back lies beyond the 50 ms of history: no position.
    EXPECT_EQ(log[5]["locates"][2]["flags"], kOrientationBits);
}

}  // namespace
}  // namespace simxr_test
