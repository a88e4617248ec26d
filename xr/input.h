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
};

struct XrContext;

// Set-up, once, in this order, at the end of the session's set-up.
void createActions(XrContext* xr);
// Suggests the bindings of both controller families, then attaches the set.
void attachActionSet(XrContext* xr);
void suggestTouchBindings(XrContext* xr);
void suggestIndexBindings(XrContext* xr);
void createHandSpaces(XrContext* xr);

// Per frame: syncs the actions (only while focused) and reads the three
// states; then locates the grips whose action is active.
void pollActions(XrContext* xr, InputSnapshot* input);
void locateHands(XrContext* xr, XrTime displayTime, InputSnapshot* input);
