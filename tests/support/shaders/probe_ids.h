// The test's own shader programs, embedded beside the program's.
#pragma once

#include <cstdint>

constexpr uint16_t kFullscreenVertexShader = 9101;      // fullscreen.vert
constexpr uint16_t kTexelProbeFragmentShader = 9102;    // texel_probe.frag
constexpr uint16_t kViewConstantVertexShader = 9103;    // view_constant.vert
constexpr uint16_t kVertexColourFragmentShader = 9104;  // vertex_colour.frag
