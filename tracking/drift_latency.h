// The drift and latency test: after a press and a fixed delay it records the
// right controller at rest, reports the largest deviation as the drift, and
// then signals the first frame in which the controller has left its resting
// place by more than that. Counted in rendered frames.
#pragma once

#include <cstdint>

#include "tracking/math.h"

constexpr uint16_t kDriftDelayFrames = 300;
constexpr uint16_t kDriftLastSample = 300;      // samples 0..300 are taken
constexpr uint16_t kDriftMaximumSamples = 300;  // samples 0..299 make the maximum
constexpr float kDriftSmallestThreshold = 0.0005f;
constexpr uint16_t kDriftHoldFrames = 300;
constexpr uint32_t kDriftSampleCapacity = 320;
// Space changes announced and not yet in effect that the test keeps; one
// more is taken as a change to an unknown place.
constexpr uint32_t kDriftPendingSpaceChanges = 4;

struct TestInput {
    bool pressed;  // the start button went down in this frame
    // Whether the right controller's position was located and tracked this
    // frame; when it was not, rightPosition is not looked at.
    bool rightLocated;
    Float3 rightPosition;  // world frame
    int64_t time;          // the frame's display time, in the runtime's nanoseconds
};

// The space the positions are told in moves (a recentre, a new room set-up):
// positions located from `time` on are in the new space, whose origin lies at
// `origin`, turned by `turn`, in the old one (world frame). When the runtime
// cannot say where (`known` false), nothing recorded before can be kept.
struct SpaceChange {
    int64_t time;
    bool known;
    Quaternion turn;
    Float3 origin;
};

// The phase flags are independent: a new measurement may run while an
// earlier move wait or hold goes on.
struct DriftTest {
    Float3 samples[kDriftSampleCapacity];
    uint16_t sampleCount;
    uint16_t delayFrames;
    bool running;
    bool delaying;
    Float3 sceneColour;
    float moveThreshold;
    Float3 reference;
    bool awaitingMove;
    bool holding;
    uint16_t holdFrames;
    // Where the right controller was last located (the origin until it is):
    // the position the test reads in a frame without a location.
    Float3 lastRightPosition;
    // When each position held was located: a space change carries those
    // located before it into the new space.
    int64_t sampleTimes[kDriftSampleCapacity];
    int64_t referenceTime;
    int64_t lastRightTime;
    SpaceChange pendingChanges[kDriftPendingSpaceChanges];  // in the order announced
    uint32_t pendingChangeCount;
};

constexpr Float3 kSceneGrey{0.1f, 0.1f, 0.1f};

// The state before the first frame.
constexpr DriftTest kDriftTestStart{
    {}, 0, 0, false, true, kSceneGrey, 0.0f, Float3{0.0f, 0.0f, 0.0f}, false, false, 0, Float3{0.0f, 0.0f, 0.0f}};

// The process's one test, advanced by stepDriftTest.
extern DriftTest g_driftTest;

// One rendered frame of the test: may print, change sceneColour and post the
// start cue to the audio thread. Space changes whose time has come take
// effect first.
void stepDriftTest(const TestInput& input);

// Notes a space change announced by the runtime; it takes effect in the
// first step whose frame is at or after its time.
void noteDriftTestSpaceChange(const SpaceChange& change);
