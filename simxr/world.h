// The simulated world as a scenario describes it, and the pose algebra it is
// told in: pure functions of the scenario and the time (README.md, "Poses in
// time").
#pragma once

#include <openxr/openxr.h>

#include <cstdint>
#include <string>

#include "scenario.h"

namespace simxr {

// A session's display clock as the world reads it: frame n's display time
// is anchor + (n + 1) * period.
struct Timeline {
    XrTime anchor = 0;
    int64_t period = 1;
};

// The frame of a time: at a frame's display time, that frame.
int64_t frameOf(const Timeline& timeline, XrTime time);

// What a device's tracker answers at a time, before any base space: its
// tracking state, the location bits that state has, and the modelled pose
// with its velocity in the stage (m/s, rad/s). What the bits do not mark
// valid is left for the caller to garble.
struct DeviceAnswer {
    Tracking tracking = Tracking::Full;
    XrSpaceLocationFlags flags = 0;
    XrPosef pose{{0, 0, 0, 1}, {0, 0, 0}};
    XrVector3f linearVelocity{0, 0, 0};
    XrVector3f angularVelocity{0, 0, 0};
};
// `device` is 0 (left), 1 (right) or kHeadDevice.
DeviceAnswer deviceAt(const Scenario& scenario, int device, const Timeline& timeline, XrTime time);

// The valid and tracked location bits of a device tracked so.
XrSpaceLocationFlags locationFlags(Tracking tracking);
// The velocity bits that go with location bits: linear where the position is
// valid, angular where the orientation is.
XrSpaceVelocityFlags velocityFlags(XrSpaceLocationFlags flags);
// What a runtime may answer where it knows nothing: whatever `flags` does not
// mark valid becomes a pose no application may use (a quaternion far from
// unit length, a position tens of metres away), different in every frame.
XrPosef garbled(const XrPosef& pose, XrSpaceLocationFlags flags, int64_t frame);
float inputValueAt(const Scenario& scenario, const std::string& path, int64_t frame);
// Where the scenario puts the head, before its tracker's errors: the LOCAL
// space's origin.
XrPosef headPose(const Scenario& scenario);
// The new origin a recentre event gives, in its space as it was before.
XrPosef recentreOrigin(const ScenarioEvent& event);
// Where the stage or the local space has been moved by the frame: its origin
// in the space as the scenario starts it, after every recentre of it up to
// that frame, in turn (the identity when there is none).
XrPosef recentring(const Scenario& scenario, XrReferenceSpaceType type, int64_t frame);

XrPosef multiply(const XrPosef& a, const XrPosef& b);  // a applied after b: a * b
XrPosef inverse(const XrPosef& p);
XrVector3f rotate(const XrQuaternionf& q, const XrVector3f& v);
XrQuaternionf conjugate(const XrQuaternionf& q);
XrVector3f plus(const XrVector3f& a, const XrVector3f& b);
XrVector3f minus(const XrVector3f& a, const XrVector3f& b);
XrVector3f cross(const XrVector3f& a, const XrVector3f& b);
bool validPose(const XrPosef& p);

}  // namespace simxr
