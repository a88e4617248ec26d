#version 450
// Work for lavapipe's compiler: each round's constant makes another pipeline,
// which no cache holds.
layout(local_size_x = 64) in;
layout(constant_id = 0) const int kRound = 0;
shared float values[64];

void main() {
    float x = float(gl_LocalInvocationIndex + uint(kRound));
    for (int i = 0; i < 8; ++i) x = sin(x) * cos(x) + x * 0.5;
    values[gl_LocalInvocationIndex] = x;
}
