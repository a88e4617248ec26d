// What the simulated world does, read from the JSON file that SIMXR_SCENARIO
// names (README.md describes the format).
#pragma once

#include <openxr/openxr.h>
#include <vulkan/vulkan_core.h>

#include "functions.h"
#include "replay.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simxr {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};
struct Quat {
    double x = 0, y = 0, z = 0, w = 1;
};

struct Keyframe {
    int64_t frame = 0;
    Vec3 position;
};

enum class JitterShape {
    Uniform,
    // Each offset the mean of four uniform draws, times two: the uniform
    // shape's standard deviation with a normal-like spread.
    Bell,
    Gaussian,  // normal draws; jitterMm is the standard deviation
};

// How a device's tracker errs: the fields the hands and the head share.
struct TrackerScenario {
    double jitterMm = 0;
    JitterShape jitterShape = JitterShape::Uniform;
    double orientationJitterDeg = 0;
    uint64_t seed = 0;
    Vec3 driftMmPerMin;
    Vec3 inferredDriftMmPerS;  // how fast an inferred position runs away
    double dropoutRate = 0;    // share of frames lost on their own
};

struct HandScenario : TrackerScenario {
    Vec3 position;
    Quat orientation;
    std::vector<Keyframe> path;
    bool interpolate = false;
    // The frame the controller is switched on: before it the hand has no
    // interaction profile and its actions are unbound.
    int64_t activeFromFrame = 0;
};

enum class EventKind { Press, Release, Tracking, ShouldRender, State, Notify, Recentre };

// How much of a device's pose the runtime knows. A real runtime that loses
// sight of a controller or the headset may still know its orientation from
// the inertial sensors, and may guess the position (Inferred). Frozen and
// SnapToOrigin are runtimes' faults: the tracked bits stay set while the pose
// stops, or jumps to the tracking origin. Dropout is a lost frame drawn by
// the dropout rate.
enum class Tracking { Full, OrientationOnly, None, Inferred, Frozen, SnapToOrigin, Dropout };

// Each state by the name tracking events and the frame log give it; the
// dropout is no event's, only the log's.
struct TrackingName {
    Tracking tracking;
    const char* name;
};
inline constexpr TrackingName kTrackingNames[] = {
    {Tracking::Full, "found"},      {Tracking::OrientationOnly, "position_lost"},
    {Tracking::None, "lost"},       {Tracking::Inferred, "inferred"},
    {Tracking::Frozen, "frozen"},   {Tracking::SnapToOrigin, "snap_to_origin"},
    {Tracking::Dropout, "dropout"},
};

// The devices a tracking event names: the two hands, then the head.
constexpr int kHeadDevice = 2;
constexpr int kTrackedDevices = 3;

struct ScenarioEvent {
    int64_t frame = 0;
    EventKind kind = EventKind::Press;
    std::string path;                    // Press, Release: the input path; State, Notify: the name
    int hand = 0;                        // Tracking: 0 left, 1 right, kHeadDevice
    bool flag = false;                   // ShouldRender: the value
    Tracking tracking = Tracking::Full;  // Tracking: from this frame on
    std::optional<Vec3> offsetMm;        // Tracking found: the offset kept from now on
    int32_t rawState = 0;                // State given as a number: the value the event carries as it stands
    // Recentre: the space whose origin moves from this frame on, where its
    // new origin lies in the space as it was, whether the event says so, and
    // how many frames earlier the event is queued.
    XrReferenceSpaceType space = XR_REFERENCE_SPACE_TYPE_STAGE;
    Vec3 origin;
    Quat turn;
    bool poseValid = true;
    int64_t noticeFrames = 0;
};

// A recentre is announced this many frames ahead unless the scenario says
// otherwise: time for a pipelined application to finish the frames it has in
// flight in the old space.
constexpr int64_t kRecentreNoticeFrames = 2;

struct Fault {
    Fn function = Fn::xrCreateInstance;
    XrResult result = XR_ERROR_RUNTIME_FAILURE;
    int64_t call = 0;  // 0: every call
};

// The swapchain formats simxr can give, in its order of preference.
inline constexpr int64_t kSwapchainFormats[] = {
    VK_FORMAT_R8G8B8A8_SRGB,        VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM,
    VK_FORMAT_A8B8G8R8_SRGB_PACK32, VK_FORMAT_D32_SFLOAT,    VK_FORMAT_D16_UNORM};
// What it lists unless the scenario names its own list: what PC runtimes
// list. A8B8G8R8_SRGB_PACK32 is not among them, and outside tools that test a
// runtime's swapchains do not know it.
inline constexpr int64_t kDefaultSwapchainFormats[] = {VK_FORMAT_R8G8B8A8_SRGB,  VK_FORMAT_B8G8R8A8_SRGB,
                                                       VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM,
                                                       VK_FORMAT_D32_SFLOAT,     VK_FORMAT_D16_UNORM};

// The reference spaces simxr can give, by their scenario names; view and local
// are in every runtime's list.
struct ReferenceSpaceName {
    XrReferenceSpaceType type;
    const char* name;
};
inline constexpr ReferenceSpaceName kReferenceSpaces[] = {
    {XR_REFERENCE_SPACE_TYPE_VIEW, "view"},
    {XR_REFERENCE_SPACE_TYPE_LOCAL, "local"},
    {XR_REFERENCE_SPACE_TYPE_STAGE, "stage"},
};

struct Scenario {
    std::string file;  // empty for the built-in scenario

    std::string systemName = "simxr simulated headset";
    uint32_t recommendedWidth = 1024, recommendedHeight = 1024;
    uint32_t maxWidth = 4096, maxHeight = 4096;
    uint32_t recommendedSamples = 1, maxSamples = 4;
    uint32_t swapchainImages = 3;
    bool orientationTracking = true, positionTracking = true;
    std::string instanceExtensions = "VK_KHR_external_memory_capabilities VK_KHR_get_physical_device_properties2";
    std::string deviceExtensions = "VK_KHR_external_memory";
    uint32_t physicalDeviceIndex = 0;
    std::vector<int64_t> swapchainFormats{std::begin(kDefaultSwapchainFormats), std::end(kDefaultSwapchainFormats)};
    std::vector<XrReferenceSpaceType> referenceSpaces{XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                                      XR_REFERENCE_SPACE_TYPE_STAGE};

    bool realtime = true;
    double refreshHz = 90;

    Vec3 headPosition{0, 1.7, 0};
    Quat headOrientation;
    TrackerScenario headTracker;
    double ipd = 0.064;
    double fovLeft = 45, fovRight = 45, fovUp = 45, fovDown = 45;

    // Instance extensions the runtime keeps to itself: neither listed nor
    // accepted at instance creation.
    std::vector<std::string> withheldExtensions;

    std::string profile = "/interaction_profiles/oculus/touch_controller";
    HandScenario hands[2];

    std::vector<ScenarioEvent> events;
    std::vector<Fault> faults;
    std::vector<int64_t> captureFrames;
    std::string captureDir = ".";
    std::vector<std::pair<int32_t, int32_t>> probes;
    std::string logPath;
    int64_t stopAfterFrames = -1;

    // The predictor: a future time is answered with the modelled pose this
    // long before it; past times older than the history (-1: unbounded)
    // lose their position.
    int64_t predictionLagNs = 0;
    int64_t historyNs = -1;

    // A runtime that goes away: from this frame on (-1: never) the instance
    // is lost.
    int64_t instanceLostFrame = -1;
    // A recording whose poses drive the controllers (replay.h), in place of
    // each hand's position and path.
    std::optional<Replay> replay;
};

// The built-in demonstration: a standing user, both controllers held still
// with a little jitter, A pressed 2 s in, and a 5 cm move of the right
// controller 5 s after the drift test would report.
Scenario defaultScenario();

// Reads the scenario named by SIMXR_SCENARIO, or the built-in one when it is
// unset or empty. On a fault writes one line to standard error naming the
// file, the field and the problem (unless `quiet`), and returns nothing.
std::optional<Scenario> loadScenarioFromEnvironment(bool quiet = false);

// Parses scenario text; on a fault fills `error` with "field: problem".
std::optional<Scenario> parseScenario(const std::string& text, const std::string& file, std::string& error);

// XrResult by its name ("XR_ERROR_RUNTIME_FAILURE"); nothing when unknown.
std::optional<XrResult> resultFromName(const std::string& name);

}  // namespace simxr
