#include "tracking/scene.h"

#include "tracking/drift_latency.h"

namespace {

// Serves both directions: sixteen steps close a full circle, and seven steps from the pole give
// the rings, with the eighth being the other pole.
constexpr float kSphereStep = 0.3926991f;  // the float nearest pi/8
constexpr uint32_t kSphereRings = 7;
constexpr uint32_t kSphereSegments = 16;
constexpr float kControllerRadius = 0.03f;
constexpr Float3 kControllerColour{0.0f, 0.0f, 0.0f};
constexpr float kRoomEdge = 15.0f;

void pushTriangle(FixedArray<uint32_t>& indices, uint32_t a, uint32_t b, uint32_t c) {
    indices.push(a);
    indices.push(b);
    indices.push(c);
}

Float3 positionOf(const XrPosef& pose) { return Float3{pose.position.x, pose.position.y, pose.position.z}; }

// A shape's indices are counted from the vertex count, so a shape whose
// vertices were cut short would point past the list: it goes in whole or not
// at all.
bool hasRoom(const MeshBuilder& mesh, uint32_t vertexCount, uint32_t indexCount) {
    return mesh.vertices.capacity - mesh.vertices.count >= vertexCount &&
           mesh.indices.capacity - mesh.indices.count >= indexCount;
}

// The sphere's sines and cosines, the same for every sphere of every frame:
// worked out once, each exactly as the vertex formula takes it, so that the
// vertices keep every bit.
struct SphereAngles {
    double ringSine[kSphereRings];  // |sin(theta)|, rounded through float
    double ringCosine[kSphereRings];
    double segmentCosine[kSphereSegments];
    double segmentSine[kSphereSegments];
};

SphereAngles computeSphereAngles() {
    SphereAngles angles{};
    for (uint32_t i = 1; i <= kSphereRings; ++i) {
        const float theta = static_cast<float>(i) * kSphereStep;
        angles.ringSine[i - 1] = floatAbs(static_cast<float>(polySin(theta)));
        angles.ringCosine[i - 1] = polyCos(theta);
    }
    for (uint32_t j = 0; j < kSphereSegments; ++j) {
        const float phi = static_cast<float>(j) * kSphereStep;
        angles.segmentCosine[j] = polyCos(phi);
        angles.segmentSine[j] = polySin(phi);
    }
    return angles;
}

const SphereAngles& sphereAngles() {
    static const SphereAngles angles = computeSphereAngles();
    return angles;
}

}  // namespace

// Vertex b is the top pole, ring i and segment j sit at b + 1 + 16 * i + j, and the bottom pole
// comes last: 1 + 7 * 16 + 1 = 114. The two caps take 48 indices each and the six bands 96 each,
// 672 in all. These totals must match kSphereVertices and kSphereIndices, which the room check
// relies on.
void addSphere(MeshBuilder* mesh, Float3 c, float r, Float3 colour) {
    if (!hasRoom(*mesh, kSphereVertices, kSphereIndices)) return;
    FixedArray<Vertex>& vertices = mesh->vertices;
    FixedArray<uint32_t>& indices = mesh->indices;
    const uint32_t b = vertices.size();

    vertices.push(Vertex{Float3{c.x, c.y, c.z + r}, colour});
    const double cx = c.x;
    const double cy = c.y;
    const double cz = c.z;
    const double radius = r;
    const SphereAngles& angles = sphereAngles();
    for (uint32_t i = 0; i < kSphereRings; ++i) {
        const double s = angles.ringSine[i];
        const double ringZ = angles.ringCosine[i];
        for (uint32_t j = 0; j < kSphereSegments; ++j) {
            const Float3 position{static_cast<float>(cx + angles.segmentCosine[j] * s * radius),
                                  static_cast<float>(cy + angles.segmentSine[j] * s * radius),
                                  static_cast<float>(cz + ringZ * radius)};
            vertices.push(Vertex{position, colour});
        }
    }
    vertices.push(Vertex{Float3{c.x, c.y, c.z - r}, colour});

    const uint32_t south = vertices.size() - 1;
    // Fifteen triangles join neighbours on the first ring; the one after the loop joins segment 15
    // back to segment 0.
    for (uint32_t i = 0; i < 15; ++i) pushTriangle(indices, b, b + i + 1, b + i + 2);
    pushTriangle(indices, b, b + 16, b + 1);

    // Here a is the first vertex of the band's upper ring, and a + 16 that of the ring below. The
    // two triangles of a quad wind in opposite directions, so culling either side would leave
    // holes; the headset pipelines cull nothing.
    uint32_t a = b + 1;
    for (uint32_t band = 0; band < kSphereRings - 1; ++band) {
        for (uint32_t j = 0; j < 15; ++j) {
            pushTriangle(indices, a + j, a + j + 1, a + j + 16);
            pushTriangle(indices, a + j + 16, a + j + 17, a + j + 1);
        }
        pushTriangle(indices, a + 15, a, a + 31);
        pushTriangle(indices, a, a + 31, a + 16);
        a += 16;
    }

    // Counts back from the bottom pole: south - 1 to south - 16 is the last ring, from segment 15
    // down to segment 0.
    for (uint32_t i = 0; i < 15; ++i) pushTriangle(indices, south, south - i - 1, south - i - 2);
    pushTriangle(indices, south, south - 16, south - 1);
}

void addBox(MeshBuilder* mesh, Float3 c, float e, Float3 colour) {
    if (!hasRoom(*mesh, kBoxVertices, kBoxIndices)) return;
    FixedArray<Vertex>& vertices = mesh->vertices;
    FixedArray<uint32_t>& indices = mesh->indices;
    const uint32_t b = vertices.size();
    const float h = e / 2.0f;

    const float faceZ[2] = {c.z + h, c.z - h};
    // Both faces list their corners in the same order, so corner j of the upper face lies directly
    // above corner j + 4, which the side walls depend on.
    for (float z : faceZ) {
        vertices.push(Vertex{Float3{c.x + h, c.y + h, z}, colour});
        vertices.push(Vertex{Float3{c.x + h, c.y - h, z}, colour});
        vertices.push(Vertex{Float3{c.x - h, c.y - h, z}, colour});
        vertices.push(Vertex{Float3{c.x - h, c.y + h, z}, colour});
    }

    for (uint32_t q = b; q <= b + 4; q += 4) {
        pushTriangle(indices, q, q + 1, q + 3);
        pushTriangle(indices, q + 1, q + 2, q + 3);
    }
    // Each wall spans corners j and k and the two below them; the modulo joins corner 3 back to
    // corner 0. Four walls and two faces of six indices make 36.
    for (uint32_t j = 0; j < 4; ++j) {
        const uint32_t k = (j + 1) % 4;
        pushTriangle(indices, b + j, b + k, b + j + 4);
        pushTriangle(indices, b + j + 4, b + k + 4, b + k);
    }
}

void buildScene(const InputSnapshot& input, MeshBuilder* mesh) {
    for (uint32_t hand = 0; hand < 2; ++hand) {
        if (input.handValid[hand]) {
            addSphere(mesh, xrToWorld(positionOf(input.handPoses[hand])), kControllerRadius, kControllerColour);
        }
    }

    TestInput test;
    test.pressed = input.startTestState.currentState && input.startTestState.changedSinceLastSync;
    // An inferred position (valid, not tracked) is the runtime's guess, which
    // drifts away: the test takes it as no location and reads the last
    // tracked position, so that a guess is never measured as drift or as a move.
    test.rightLocated = input.handValid[1] != 0 && input.handTracked[1] != 0;
    test.rightPosition = xrToWorld(positionOf(input.handPoses[1]));
    test.time = input.displayTime;
    stepDriftTest(test);

    addBox(mesh, Float3{0.0f, 0.0f, 0.0f}, kRoomEdge, g_driftTest.sceneColour);
}
