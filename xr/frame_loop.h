// What the main loop drives: one OpenXR event per iteration with the session
// state machine, one headset frame while the session runs, and the OpenXR
// teardown after the loop.
#pragma once

#include "tracking/drift_latency.h"
#include "xr/xr_context.h"

// Handles at most one event. Does nothing without a system.
void pollEvent(XrContext* xr);
// A change of a reference space as the test takes it: OpenXR's pose of the
// new origin in the old space, in the world frame.
SpaceChange spaceChangeInWorld(const XrEventDataReferenceSpaceChangePending& change);
// Wait, begin, render both eyes when the runtime asks, end.
void renderFrame(XrContext* xr);
// The headset's Vulkan objects, then the spaces, the swapchain, the session
// and the instance.
void shutdownOpenXr(XrContext* xr);
