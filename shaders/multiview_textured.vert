// 113: the headset textured program, one matrix per eye; the colour's red
// and green carry the texture coordinates.
#version 450
#extension GL_EXT_multiview : require

layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec3 inColor;

layout(location = 0) out vec3 fragColor;
layout(location = 1) out vec2 fragTexCoord;

layout(push_constant) uniform constants {
    mat4 proj[2];
} pushConst;

layout(set = 0, binding = 0) uniform UniformBufferObject {
    mat4 proj;
} ubo;

void main() {
    gl_Position = pushConst.proj[gl_ViewIndex] * vec4(inPosition, 1.0);
    fragColor = inColor;
    fragTexCoord = inColor.rg;
}
