// The simulated world at a frame, as a scenario describes it, and the pose
// algebra it is told in: pure functions of the scenario and the frame.
#pragma once

#include <openxr/openxr.h>

#include <cstdint>
#include <string>

#include "scenario.h"

namespace simxr {

struct HandWorld {
    Tracking tracking = Tracking::Full;
    XrPosef grip{{0, 0, 0, 1}, {0, 0, 0}};
};
HandWorld handAt(const Scenario& scenario, int hand, int64_t frame);
// A hand (0, 1) or the head (kHeadDevice) at a frame, by the scenario's
// tracking events.
Tracking trackingAt(const Scenario& scenario, int device, int64_t frame);
// The valid and tracked location bits of a device tracked so.
XrSpaceLocationFlags locationFlags(Tracking tracking);
// What a runtime may answer where it knows nothing: whatever `flags` does not
// mark valid becomes a pose no application may use (a quaternion far from
// unit length, a position tens of metres away), different in every frame.
XrPosef garbled(const XrPosef& pose, XrSpaceLocationFlags flags, int64_t frame);
float inputValueAt(const Scenario& scenario, const std::string& path, int64_t frame);
XrPosef headPose(const Scenario& scenario);
// The new origin a recentre event gives, in its space as it was before.
XrPosef recentreOrigin(const ScenarioEvent& event);
// Where the stage or the local space has been moved by the frame: its origin
// in the space as the scenario starts it, after every recentre of it up to
// that frame, in turn (the identity when there is none).
XrPosef recentring(const Scenario& scenario, XrReferenceSpaceType type, int64_t frame);

XrPosef multiply(const XrPosef& a, const XrPosef& b);  // a applied after b: a * b
XrPosef inverse(const XrPosef& p);
bool validPose(const XrPosef& p);

}  // namespace simxr
