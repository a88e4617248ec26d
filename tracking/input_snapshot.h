// One frame's controller input: the action states read after the sync and
// the located grips. Lives for one frame.
#pragma once

#include <openxr/openxr.h>

#include <cstdint>

struct InputSnapshot {
    XrActionStatePose poseStates[2];  // left, right
    // A press in this frame: currentState and changedSinceLastSync both set.
    XrActionStateBoolean startTestState;
    uint8_t handValid[2];  // 1 when the grip was located this frame
    XrPosef handPoses[2];  // stage space; meaningful only where handValid is 1
    XrTime displayTime;    // the time the grips were located for
};
