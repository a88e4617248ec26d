// The view-projection matrix of one eye.
#pragma once

#include <openxr/openxr.h>

#include "tracking/math.h"

// (P x V) x M: world (z up) to stage (y up), the view from the eye's pose,
// and a projection from its field of view with reversed depth (1 at the
// near distance, towards 0 far away) and no far plane.
Matrix4 eyeMatrix(const XrPosef& pose, const XrFovf& fov);
