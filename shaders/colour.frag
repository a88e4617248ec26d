// 102: the desktop colour program.
#version 450

layout(location = 0) in vec3 fragColor;
layout(location = 1) in vec2 fragTexCoord;

layout(location = 0) out vec4 outColor;

layout(push_constant) uniform constants {
    layout(offset = 64) vec4 key;
} pushConst;

layout(set = 0, binding = 1) uniform sampler2D texSampler;

void main() {
    outColor = vec4(fragColor, 1.0);
}
