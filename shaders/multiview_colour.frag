// 112: the headset colour program.
#version 450

layout(location = 0) in vec3 fragColor;
layout(location = 1) in vec2 fragTexCoord;

layout(location = 0) out vec4 outColor;

// The headset layout's push constants are the two matrices alone (128 bytes,
// the least every device offers), so the key is a constant here.
const vec4 key = vec4(0.0);

layout(set = 0, binding = 1) uniform sampler2D texSampler;

void main() {
    outColor = vec4(fragColor, 1.0);
}
