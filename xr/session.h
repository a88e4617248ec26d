// The OpenXR session on the program's Vulkan device and everything a frame
// needs: the stereo swapchain with its views, the depth image, the headset
// pipelines and per-image resources, the stage space and the input set-up.
#pragma once

#include "xr/xr_context.h"

// Once, after the start-up window is gone. Does nothing without a system.
void createSession(XrContext* xr);
void createXrSwapchain(XrContext* xr);
// The stage space (the local one when the runtime lists no stage), then the
// actions, their bindings and the hand spaces.
void createReferenceSpace(XrContext* xr);

// How the colour format came from the runtime's list: R8G8B8A8_SRGB when it is
// listed, else B8G8R8A8_SRGB, else the first listed sRGB format with all three
// colours (the test's colours need them), else R8G8B8A8_UNORM or
// B8G8R8A8_UNORM, into which the colours go linear. An empty list (it could
// not be read) leaves R8G8B8A8_SRGB; one without any of these formats leaves
// VK_FORMAT_UNDEFINED: the headset is not rendered.
enum class ColorFormatChoice { preferred, bgra, firstSrgb, linear, none };
struct ColorFormatPick {
    VkFormat format;
    ColorFormatChoice choice;
};
ColorFormatPick chooseColorFormat(const int64_t* formats, uint32_t count);
// The name of a format the program may render into; null for others.
const char* colorFormatName(VkFormat format);

// The stage when listed, or when the list could not be read (empty); else the
// local space, which every runtime has.
XrReferenceSpaceType chooseReferenceSpace(const XrReferenceSpaceType* spaces, uint32_t count);

// Whether view 0's recommendation gives something to render into: no Vulkan
// object of zero size is made, and such a session renders nothing.
bool headsetViewUsable(const XrContext* xr);
