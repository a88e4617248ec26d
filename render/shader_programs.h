// The eight embedded shader programs by resource id. The build compiles the
// source named at the end of each line (in shaders/) and embeds it under
// that id, so this table is the one place the pairing lives.
#pragma once

#include <cstdint>

constexpr uint16_t kDesktopColourVertexShader = 101;    // colour.vert
constexpr uint16_t kDesktopColourFragmentShader = 102;  // colour.frag
constexpr uint16_t kDesktopTexturedVertexShader = 103;  // textured.vert
constexpr uint16_t kDesktopTextFragmentShader = 104;    // text.frag
constexpr uint16_t kHeadsetColourVertexShader = 111;    // multiview_colour.vert
constexpr uint16_t kHeadsetColourFragmentShader = 112;  // multiview_colour.frag
constexpr uint16_t kHeadsetTexturedVertexShader = 113;  // multiview_textured.vert
constexpr uint16_t kHeadsetTextFragmentShader = 114;    // multiview_text.frag
