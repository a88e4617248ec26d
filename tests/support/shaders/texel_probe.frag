// Each pixel gets the bound texture's texel at its own position; pixels
// beyond the texture's size get a marker, so the size shows too.
#version 450

layout(location = 0) out vec4 outColor;

layout(set = 0, binding = 1) uniform sampler2D texSampler;

const vec4 kOutside = vec4(1.0, 0.0, 1.0, 0.5);

void main() {
    ivec2 position = ivec2(gl_FragCoord.xy);
    ivec2 size = textureSize(texSampler, 0);
    bool inside = position.x < size.x && position.y < size.y;
    outColor = inside ? texelFetch(texSampler, position, 0) : kOutside;
}
