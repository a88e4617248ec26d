// What the main loop drives: one OpenXR event per iteration with the session
// state machine, one headset frame while the session runs, and the OpenXR
// teardown after the loop.
#pragma once

#include "tracking/drift_latency.h"
#include "xr/xr_context.h"

// The main loop's sleep while no session runs, and the loop's back-off from
// frame calls that fail.
constexpr uint32_t kIdleSleepMilliseconds = 20;

// Handles at most one event. Does nothing without a system.
void pollEvent(XrContext* xr);
// A change of a reference space as the test takes it: OpenXR's pose of the
// new origin in the old space, in the world frame.
SpaceChange spaceChangeInWorld(const XrEventDataReferenceSpaceChangePending& change);
// Wait (unless a waited frame still awaits its begin), begin, read the
// controllers, render both eyes when the runtime asks, end. An iteration
// the runtime could not pace (a failed wait or begin) ends with the idle
// sleep; a frame whose begin failed is begun in a later iteration.
void renderFrame(XrContext* xr);
// The headset's Vulkan objects, then the spaces, the swapchain, the session
// and the instance.
void shutdownOpenXr(XrContext* xr);
