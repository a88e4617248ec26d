// simxr's scenario reader on any bytes: it accepts or refuses, and
// never crashes, leaks or reads past what it was given; and every scenario
// it accepts is a world that can be asked about at any frame, with finite
// answers.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    const auto scenario = simxr::parseScenario(std::string(reinterpret_cast<const char*>(data), size), "fuzz", error);
    if (!scenario) return 0;
    // Before anything, at the start, around every keyframe and event, and
    // far beyond any frame a scenario may name.
    std::vector<int64_t> frames{-1, 0, int64_t{1} << 40};
    for (const simxr::HandScenario& hand : scenario->hands) {
        for (const simxr::Keyframe& k : hand.path) frames.insert(frames.end(), {k.frame - 1, k.frame, k.frame + 1});
    }
    for (const simxr::ScenarioEvent& e : scenario->events) frames.insert(frames.end(), {e.frame - 1, e.frame});
    for (int64_t frame : frames) {
        for (int hand = 0; hand < 2; ++hand) expectValid(simxr::handAt(*scenario, hand, frame).grip);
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
