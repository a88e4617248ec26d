// 104: the desktop distance-field text program.
#version 450

layout(location = 0) in vec3 fragColor;
layout(location = 1) in vec2 fragTexCoord;

layout(location = 0) out vec4 outColor;

// x: edge offset, y: sharpness, z: background alpha, w: foreground alpha.
layout(push_constant) uniform constants {
    layout(offset = 64) vec4 key;
} pushConst;

layout(set = 0, binding = 1) uniform sampler2D texSampler;

#include "distance_field.glsl"

void main() {
    outColor = distanceFieldText(fragColor, fragTexCoord, pushConst.key);
}
