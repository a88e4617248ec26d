// The simulated world at a frame, as a scenario describes it, and the pose
// algebra it is told in: pure functions of the scenario and the frame.
#pragma once

#include <openxr/openxr.h>

#include <cstdint>
#include <string>

#include "scenario.h"

namespace simxr {

struct HandWorld {
    bool tracked = true;
    XrPosef grip{{0, 0, 0, 1}, {0, 0, 0}};
};
HandWorld handAt(const Scenario& scenario, int hand, int64_t frame);
float inputValueAt(const Scenario& scenario, const std::string& path, int64_t frame);
XrPosef headPose(const Scenario& scenario);

XrPosef multiply(const XrPosef& a, const XrPosef& b);  // a applied after b: a * b
XrPosef inverse(const XrPosef& p);
bool validPose(const XrPosef& p);

}  // namespace simxr
