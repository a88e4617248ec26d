// The controller actions and their bindings, and each frame's reading of
// them into an InputSnapshot.
#pragma once

#include "tracking/input_snapshot.h"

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

// At each change of the controllers' interaction profile: once the advice
// that no controller is bound was given, controllers that turn out bound
// after all are said so, once.
void recheckControllers(XrContext* xr);

// Whether a grip's location may be used: the call succeeded and both its
// orientation and its position are valid. A hand known by its orientation
// alone is as unlocated as a lost one, so the test keeps its last position.
bool handLocated(XrResult result, XrSpaceLocationFlags flags);
