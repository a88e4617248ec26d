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
    // 1 when its position was also tracked: not a runtime's guess (inferred,
    // as of an occluded controller).
    uint8_t handTracked[2];
    XrPosef handPoses[2];  // stage space; meaningful only where handValid is 1
    XrTime displayTime;    // the time the grips were located for
};
