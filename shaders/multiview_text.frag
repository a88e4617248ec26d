// 114: the headset distance-field text program.
#version 450

layout(location = 0) in vec3 fragColor;
layout(location = 1) in vec2 fragTexCoord;

layout(location = 0) out vec4 outColor;

// As in 112: no push constants reach the headset's fragment stage.
const vec4 key = vec4(0.0);

layout(set = 0, binding = 1) uniform sampler2D texSampler;

#include "distance_field.glsl"

void main() {
    outColor = distanceFieldText(fragColor, fragTexCoord, key);
}
