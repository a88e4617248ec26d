// One triangle in each view, in that view's own colour: a multiview pass
// must put view n into layer n. `scale` 1 gives the triangle that covers the
// whole target, reaching far beyond it; smaller ones stay within it.
#version 450
#extension GL_EXT_multiview : require

layout(location = 0) out vec3 fragColor;

layout(push_constant) uniform constants {
    vec4 colour[2];
    float scale;
} pushConst;

void main() {
    vec2 corner = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4((corner * 2.0 - 1.0) * pushConst.scale, 0.5, 1.0);
    fragColor = pushConst.colour[gl_ViewIndex].rgb;
}
