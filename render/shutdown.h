// The renderer's teardown, in two steps: the headset's objects before the
// OpenXR session goes, everything else (ending with the device and the
// instance) as the program's last Vulkan calls.
#pragma once

struct XrContext;

void destroyHeadsetRenderer(XrContext* xr);
void destroyRenderer();
