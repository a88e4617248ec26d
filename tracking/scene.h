// The frame's geometry: a small sphere per located controller and the room
// box in the test's colour, built anew every rendered frame.
#pragma once

#include <cstdint>

#include "core/memory.h"
#include "tracking/input_snapshot.h"
#include "tracking/math.h"

// The headset pipeline's vertex format.
struct Vertex {
    Float3 position;
    Float3 colour;
};
static_assert(sizeof(Vertex) == 24);

constexpr uint32_t kSceneVertexCapacity = 8192 * 4;
constexpr uint32_t kSceneIndexCapacity = 8192 * 6;

constexpr uint32_t kSphereVertices = 114;
constexpr uint32_t kSphereIndices = 672;
constexpr uint32_t kBoxVertices = 8;
constexpr uint32_t kBoxIndices = 36;

// Both lists come from the ShortArena for one frame (vertices taken first).
struct MeshBuilder {
    FixedArray<Vertex> vertices;
    FixedArray<uint32_t> indices;
};

void addSphere(MeshBuilder* mesh, Float3 centre, float radius, Float3 colour);
void addBox(MeshBuilder* mesh, Float3 centre, float edge, Float3 colour);

// Spheres for the located controllers (left, then right), one step of the
// drift test, then the room box in the colour that step left.
void buildScene(const InputSnapshot& input, MeshBuilder* mesh);
