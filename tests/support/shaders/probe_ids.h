// The test's own shader programs, embedded beside the program's.
#pragma once

#include <cstdint>

constexpr uint16_t kFullscreenVertexShader = 9101;    // fullscreen.vert
constexpr uint16_t kTexelProbeFragmentShader = 9102;  // texel_probe.frag
