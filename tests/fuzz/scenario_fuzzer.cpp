// simxr's scenario reader on any bytes: it accepts or refuses, and
// never crashes, leaks or reads past what it was given; and every scenario
// it accepts is a world that can be asked about at any frame, with finite
// answers.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "simxr/scenario.h"
#include "simxr/world.h"

namespace {

// A finite position and a finite unit orientation.
void expectValid(const XrPosef& p) {
    if (!simxr::validPose(p)) __builtin_trap();
}

void expectFinite(const XrVector3f& v) {
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) __builtin_trap();
}

// A frame's display time on a clock anchored at 1 s, saturated where the
// frame lies beyond any time.
XrTime displayTime(const simxr::Timeline& tl, int64_t frame) {
    const double t = static_cast<double>(tl.anchor) + static_cast<double>(frame + 1) * static_cast<double>(tl.period);
    return t >= 9.2e18 ? INT64_MAX : static_cast<XrTime>(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    const auto scenario = simxr::parseScenario(std::string(reinterpret_cast<const char*>(data), size), "fuzz", error);
    if (!scenario) return 0;
    // Before anything, at the start, around every keyframe and event, and
    // far beyond any frame a scenario may name; on and between display times.
    std::vector<int64_t> frames{-1, 0, int64_t{1} << 40};
    for (const simxr::HandScenario& hand : scenario->hands) {
        for (const simxr::Keyframe& k : hand.path) frames.insert(frames.end(), {k.frame - 1, k.frame, k.frame + 1});
    }
    for (const simxr::ScenarioEvent& e : scenario->events) frames.insert(frames.end(), {e.frame - 1, e.frame});
    const simxr::Timeline tl{1000000000, static_cast<int64_t>(std::llround(1e9 / scenario->refreshHz))};
    for (int64_t frame : frames) {
        const XrTime t = displayTime(tl, frame);
        for (const XrTime time : {t, t - tl.period / 3}) {
            for (int device = 0; device < simxr::kTrackedDevices; ++device) {
                const simxr::DeviceAnswer a = simxr::deviceAt(*scenario, device, tl, time);
                expectValid(a.pose);
                expectFinite(a.linearVelocity);
                expectFinite(a.angularVelocity);
            }
        }
        for (XrReferenceSpaceType space : {XR_REFERENCE_SPACE_TYPE_STAGE, XR_REFERENCE_SPACE_TYPE_LOCAL}) {
            expectValid(simxr::recentring(*scenario, space, frame));
        }
        for (const simxr::ScenarioEvent& e : scenario->events) {
            const float v = simxr::inputValueAt(*scenario, e.path, frame);
            if (v != 0 && v != 1) __builtin_trap();
        }
    }
    expectValid(simxr::headPose(*scenario));
    return 0;
}
