// The OpenXR session on the program's Vulkan device and everything a frame
// needs: the stereo swapchain with its views, the depth image, the headset
// pipelines and per-image resources, the stage space and the input set-up.
#pragma once

#include "xr/xr_context.h"

// Once, after the start-up window is gone. Does nothing without a system.
void createSession(XrContext* xr);
void createXrSwapchain(XrContext* xr);
// The stage space, then the actions, their bindings and the hand spaces.
void createReferenceSpace(XrContext* xr);

// Whether view 0's recommendation gives something to render into: no Vulkan
// object of zero size is made, and such a session renders nothing.
bool headsetViewUsable(const XrContext* xr);
