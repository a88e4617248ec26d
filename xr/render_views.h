// One headset frame for both eyes: the image, the eye views and the layer,
// the controller input and the scene with the test's step, the matrices, one
// upload and one multiview draw.
#pragma once

#include "tracking/input_snapshot.h"
#include "xr/xr_context.h"

// Between xrBeginFrame and xrEndFrame of a frame the runtime asked to
// render, with the frame's input, read after the begin. True when
// m_projectionLayer holds a drawn, released image to submit; a frame that
// draws nothing ends with no layer. `stepped` tells whether the test took
// its step (only a frame whose views are known does). After a Vulkan
// failure m_drawFailureBox names the box to show once the frame is over.
bool renderViews(XrContext* xr, XrTime displayTime, InputSnapshot* input, bool* stepped);
