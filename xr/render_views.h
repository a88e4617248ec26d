// One headset frame for both eyes: the image, the eye views and the layer,
// the controller input and the scene with the test's step, the matrices, one
// upload and one multiview draw.
#pragma once

#include "xr/xr_context.h"

// Between xrBeginFrame and xrEndFrame of a frame the runtime asked to
// render. True when m_projectionLayer holds a drawn, released image to
// submit; a frame that draws nothing ends with no layer and does not advance
// the test.
bool renderViews(XrContext* xr, XrTime displayTime);
