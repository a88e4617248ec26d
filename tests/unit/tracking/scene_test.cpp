#include <array>
#include <bit>
#include <map>
#include <set>
#include <utility>

#include "tracking/scene.h"
#include "tracking_fixture.h"

namespace {

// A copy of both lists, so that a result stays as it was when the next frame overwrites the mesh.
struct Lists {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
};

class Scene : public TrackingTest {
protected:
    // The base set-up goes first because it points the global arena and audio engine at the test's
    // own memory. TearDown runs the other way round, so the lists are released while those globals
    // are still in place.
    void SetUp() override {
        TrackingTest::SetUp();
        mesh.vertices.init(kSceneVertexCapacity);
        mesh.indices.init(kSceneIndexCapacity);
    }
    void TearDown() override {
        mesh.indices.release();
        mesh.vertices.release();
        TrackingTest::TearDown();
    }

    Lists lists() {
        Lists l;
        l.vertices.assign(mesh.vertices.data(), mesh.vertices.data() + mesh.vertices.size());
        l.indices.assign(mesh.indices.data(), mesh.indices.data() + mesh.indices.size());
        return l;
    }

    // One frame: clears the lists, then builds the scene.
    Lists frame(const InputSnapshot& input, std::vector<std::string>* writes = nullptr) {
        // Only the counts go back to zero; the lists made in SetUp are reused. Without this the
        // shapes of the previous frame would stay in front and shift the vertex numbers the tests
        // rely on.
        mesh.vertices.count = 0;
        mesh.indices.count = 0;
        // The build runs inside the capture even when the caller passes no writes, so a frame's
        // console output is caught either way.
        const std::vector<std::string> w = qmx_test::captureWrites([&] { buildScene(input, &mesh); });
        if (writes) *writes = w;
        return lists();
    }

    MeshBuilder mesh{};
};

// With w = 1 the orientation is the identity; the zeroed pose alone would hold an all-zero
// quaternion, which is no rotation.
XrPosef poseAt(float x, float y, float z) {
    XrPosef pose{};
    pose.orientation.w = 1.0f;
    pose.position = XrVector3f{x, y, z};
    return pose;
}

InputSnapshot snapshot(bool left, bool right, XrBool32 current = XR_FALSE, XrBool32 changed = XR_FALSE) {
    InputSnapshot input{};
    input.poseStates[0].type = XR_TYPE_ACTION_STATE_POSE;
    input.poseStates[1].type = XR_TYPE_ACTION_STATE_POSE;
    input.startTestState.type = XR_TYPE_ACTION_STATE_BOOLEAN;
    input.startTestState.currentState = current;
    input.startTestState.changedSinceLastSync = changed;
    input.handValid[0] = left ? 1 : 0;
    input.handValid[1] = right ? 1 : 0;
    input.handTracked[0] = input.handValid[0];
    input.handTracked[1] = input.handValid[1];
    input.handPoses[0] = poseAt(-0.2f, 0.9f, -0.4f);
    input.handPoses[1] = poseAt(0.1f, 1.0f, -0.5f);
    return input;
}

// The index formulas, written out loop by loop.
std::vector<uint32_t> sphereIndices(uint32_t b) {
    std::vector<uint32_t> i;
    const auto tri = [&](uint32_t x, uint32_t y, uint32_t z) { i.insert(i.end(), {x, y, z}); };
    // A sphere has 114 vertices: the north pole b, seven rings of 16 from b + 1 to b + 112, and
    // the south pole s. Two caps of 16 triangles and six bands of 32 make 224 triangles, or 672
    // indices.
    const uint32_t s = b + 113;
    // The loop stops at k = 14 because k = 15 would reach b + 17, which is already in the second
    // ring. The triangle after it closes the fan back to b + 1.
    for (uint32_t k = 0; k <= 14; ++k) tri(b, b + k + 1, b + k + 2);
    tri(b, b + 16, b + 1);
    uint32_t a = b + 1;
    // Here a is the first vertex of the band's upper ring and a + 16 that of the ring below. For b
    // = 0 the first quad is (1, 2, 17) and (17, 18, 2), split along the edge 2-17.
    for (int band = 0; band < 6; ++band, a += 16) {
        for (uint32_t j = 0; j <= 14; ++j) {
            tri(a + j, a + j + 1, a + j + 16);
            tri(a + j + 16, a + j + 17, a + j + 1);
        }
        // The last quad of a band joins segment 15 to segment 0, so it names a and a + 16 directly
        // instead of adding 1. For b = 0 that is (16, 1, 32) and (1, 32, 17).
        tri(a + 15, a, a + 31);
        tri(a, a + 31, a + 16);
    }
    // The south fan counts down from the pole: k = 0 takes s - 1 and s - 2, k = 14 ends at s - 16,
    // and the closing triangle joins s - 16 to s - 1.
    for (uint32_t k = 0; k <= 14; ++k) tri(s, s - k - 1, s - k - 2);
    tri(s, s - 16, s - 1);
    return i;
}

std::vector<uint32_t> boxIndices(uint32_t b) {
    std::vector<uint32_t> i;
    const auto tri = [&](uint32_t x, uint32_t y, uint32_t z) { i.insert(i.end(), {x, y, z}); };
    // The two faces b to b + 3 and b + 4 to b + 7, each split along the diagonal from q + 1 to q +
    // 3.
    for (uint32_t q : {b, b + 4}) {
        tri(q, q + 1, q + 3);
        tri(q + 1, q + 2, q + 3);
    }
    // The four sides between those faces. The remainder brings the last side back to the first
    // corner: for b = 0, j = 3 gives (3, 0, 7) and (7, 4, 0).
    for (uint32_t j = 0; j < 4; ++j) {
        const uint32_t k = (j + 1) % 4;
        tri(b + j, b + k, b + j + 4);
        tri(b + j + 4, b + k + 4, b + k);
    }
    return i;
}

// The sphere's vertex positions computed directly, every sine and cosine
// where it is used: what the program's precomputed angles must reproduce.
std::vector<Float3> directSpherePositions(Float3 c, float r) {
    constexpr float kStep = 0.3926991f;  // the float nearest pi/8
    std::vector<Float3> positions{Float3{c.x, c.y, c.z + r}};
    const double cx = c.x, cy = c.y, cz = c.z, radius = r;
    // Rings 1 to 7 leave out steps 0 and 8, the poles, which are added as single vertices straight
    // from the centre and the radius.
    for (uint32_t i = 1; i <= 7; ++i) {
        const float theta = static_cast<float>(i) * kStep;
        // The types are part of the expected result. The ring's sine is narrowed to float and
        // widened again, while its cosine and the sums stay in double until the final cast. Moving
        // one of these roundings can change the last bit of a position.
        const double s = floatAbs(static_cast<float>(polySin(theta)));
        const double ringZ = polyCos(theta);
        for (uint32_t j = 0; j < 16; ++j) {
            const float phi = static_cast<float>(j) * kStep;
            positions.push_back(Float3{static_cast<float>(cx + polyCos(phi) * s * radius),
                                       static_cast<float>(cy + polySin(phi) * s * radius),
                                       static_cast<float>(cz + ringZ * radius)});
        }
    }
    positions.push_back(Float3{c.x, c.y, c.z - r});
    return positions;
}

// A closed surface: every vertex of the range is used, no triangle is
// degenerate, and every edge is shared by exactly two triangles.
void expectClosedSurface(const std::vector<uint32_t>& indices, size_t first, size_t count, uint32_t base,
                         uint32_t vertexCount) {
    // Edges are keyed with the smaller index first, so neighbours that run along an edge in
    // opposite directions count for the same entry. The winding of the triangles is therefore not
    // checked here.
    std::map<std::pair<uint32_t, uint32_t>, int> edges;
    std::set<uint32_t> used;
    for (size_t t = first; t < first + count; t += 3) {
        const uint32_t v[3] = {indices[t], indices[t + 1], indices[t + 2]};
        EXPECT_TRUE(v[0] != v[1] && v[1] != v[2] && v[0] != v[2]) << "triangle " << t / 3;
        for (int e = 0; e < 3; ++e) {
            EXPECT_GE(v[e], base);
            EXPECT_LT(v[e], base + vertexCount);
            used.insert(v[e]);
            const uint32_t p = v[e], q = v[(e + 1) % 3];
            ++edges[{std::min(p, q), std::max(p, q)}];
        }
    }
    EXPECT_EQ(used.size(), vertexCount);
    for (const auto& [edge, n] : edges) EXPECT_EQ(n, 2) << edge.first << "-" << edge.second;
}

TEST_F(Scene, NoHandsOnlyTheRoomBox) {
    const Lists l = frame(snapshot(false, false));
    ASSERT_EQ(l.vertices.size(), 8u);
    ASSERT_EQ(l.indices.size(), 36u);
    // Half the edge of a box 15 on a side around the world origin. The first four corners have z =
    // 7.5, and the last four lie below them in the same order.
    const float h = 7.5f;
    const Float3 corners[8] = {{h, h, h},  {h, -h, h},  {-h, -h, h},  {-h, h, h},
                               {h, h, -h}, {h, -h, -h}, {-h, -h, -h}, {-h, h, -h}};
    for (uint32_t v = 0; v < 8; ++v) {
        EXPECT_TRUE(sameBits(l.vertices[v].position, corners[v])) << v << describe(l.vertices[v].position);
        EXPECT_TRUE(sameBits(l.vertices[v].colour, Float3{0.1f, 0.1f, 0.1f})) << v;
    }
    EXPECT_EQ(l.indices, boxIndices(0));
    expectClosedSurface(l.indices, 0, 36, 0, 8);
}

TEST_F(Scene, CountsAndOrderByLocatedHands) {
    struct Case {
        bool left, right;
        uint32_t vertices, indices;
    };
    // Each sphere adds 114 vertices and 672 indices to the box's 8 and 36, so two hands give 228 +
    // 8 = 236 and 1344 + 36 = 1380.
    const Case cases[] = {
        {false, false, 8, 36}, {true, false, 122, 708}, {false, true, 122, 708}, {true, true, 236, 1380}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << c.right);
        const Lists l = frame(snapshot(c.left, c.right));
        EXPECT_EQ(l.vertices.size(), c.vertices);
        EXPECT_EQ(l.indices.size(), c.indices);
        uint32_t b = 0;
        size_t at = 0;
        // Every sphere moves b on by its vertices and at by its indices, so after the loop both
        // stand at the start of the box.
        for (int spheres = int{c.left} + int{c.right}; spheres > 0; --spheres, b += 114, at += 672) {
            const std::vector<uint32_t> got(l.indices.begin() + static_cast<long>(at),
                                            l.indices.begin() + static_cast<long>(at + 672));
            EXPECT_EQ(got, sphereIndices(b));
            expectClosedSurface(l.indices, at, 672, b, 114);
        }
        EXPECT_EQ(std::vector<uint32_t>(l.indices.begin() + static_cast<long>(at), l.indices.end()), boxIndices(b));
        EXPECT_TRUE(sameBits(l.vertices[b].position, Float3{7.5f, 7.5f, 7.5f}));
    }
}

// The spheres sit at the world positions of the grips, left first; the
// right grip at stage (0.1, 1.0, -0.5) is at world (0.1, 0.5, 1.0).
TEST_F(Scene, SpheresAtTheControllersInTheWorldFrame) {
    const Lists l = frame(snapshot(true, true));
    ASSERT_EQ(l.vertices.size(), 236u);
    const Float3 left = {-0.2f, 0.4f, 0.9f};
    const Float3 right = {0.1f, 0.5f, 1.0f};
    // Each sphere's first and last vertices are its poles, the radius of 0.03 above and below the
    // grip on the world's z axis.
    EXPECT_TRUE(sameBits(l.vertices[0].position, Float3{left.x, left.y, left.z + 0.03f}));
    EXPECT_TRUE(sameBits(l.vertices[113].position, Float3{left.x, left.y, left.z - 0.03f}));
    EXPECT_TRUE(sameBits(l.vertices[114].position, Float3{right.x, right.y, right.z + 0.03f}));
    EXPECT_TRUE(sameBits(l.vertices[227].position, Float3{right.x, right.y, right.z - 0.03f}));
    // Ring vertices of the right sphere, worked out independently.
    struct Case {
        uint32_t ring, segment;
        uint32_t x, y, z;
    };
    const Case cases[] = {{1, 0, 0x3DE44FE4u, 0x3F000000u, 0x3F838C36u},
                          {4, 8, 0x3D8F5C2Au, 0x3F000000u, 0x3F800000u},
                          {7, 15, 0x3DE285B7u, 0x3EFDC026u, 0x3F78E794u}};
    for (const Case& c : cases) {
        // Ring 4, segment 8 is vertex 114 + 1 + 48 + 8 = 171, on the equator half a turn from
        // segment 0: x is 0.1 - 0.03, about 0.07, while y stays at 0.5 and z at 1.0.
        const Float3 p = l.vertices[114 + 1 + (c.ring - 1) * 16 + c.segment].position;
        EXPECT_EQ(std::bit_cast<uint32_t>(p.x), c.x) << c.ring << "," << c.segment;
        EXPECT_EQ(std::bit_cast<uint32_t>(p.y), c.y) << c.ring << "," << c.segment;
        EXPECT_EQ(std::bit_cast<uint32_t>(p.z), c.z) << c.ring << "," << c.segment;
    }
    for (uint32_t v = 0; v < 228; ++v) EXPECT_TRUE(sameBits(l.vertices[v].colour, Float3{0, 0, 0})) << v;
    // Building the frame also stores the right hand's position for the drift test, already
    // converted to the world frame.
    EXPECT_TRUE(sameBits(g_driftTest.lastRightPosition, right));
}

// The unit sphere at the origin, to the bit.
TEST_F(Scene, UnitSphereVertices) {
    addSphere(&mesh, Float3{0, 0, 0}, 1.0f, Float3{0.25f, 0.5f, 0.75f});
    const Lists l = lists();
    ASSERT_EQ(l.vertices.size(), 114u);
    ASSERT_EQ(l.indices.size(), 672u);
    struct Case {
        uint32_t vertex;
        uint32_t x, y, z;
    };
    // Between the poles a vertex number is 1 + (ring - 1) * 16 + segment, so ring 3, segment 11 is
    // 1 + 32 + 11 = 44.
    const Case cases[] = {
        {0, 0x00000000u, 0x00000000u, 0x3F800000u},    // north pole
        {1, 0x3EC3EF16u, 0x3295A009u, 0x3F6C835Fu},    // (0.38268346, 1.7418659e-8, 0.92387956)
        {5, 0xB312CD77u, 0x3EC3EF16u, 0x3F6C835Fu},    // ring 1, segment 4
        {49, 0x3F7FFFFEu, 0x33437E9Fu, 0xB3BFCE8Cu},   // ring 4, segment 0: the equator
        {57, 0xBF7FFFFEu, 0xB40ED366u, 0xB3BFCE8Cu},   // ring 4, segment 8
        {44, 0xBEB504E8u, 0xBF5A827Du, 0x3EC3EF18u},   // ring 3, segment 11
        {112, 0x3EB504F0u, 0xBE15F618u, 0xBF6C8361u},  // ring 7, segment 15
        {113, 0x00000000u, 0x00000000u, 0xBF800000u},  // south pole
    };
    for (const Case& c : cases) {
        const Float3 p = l.vertices[c.vertex].position;
        EXPECT_EQ(std::bit_cast<uint32_t>(p.x), c.x) << c.vertex;
        EXPECT_EQ(std::bit_cast<uint32_t>(p.y), c.y) << c.vertex;
        EXPECT_EQ(std::bit_cast<uint32_t>(p.z), c.z) << c.vertex;
    }
    EXPECT_NEAR(l.vertices[1].position.x, 0.38268346f, 1e-8);
    // Segment 0 does not have y = 0, because polySin(0) returns its constant term of about
    // 4.55e-8. Times the ring's sine of 0.38268 that leaves 1.74e-8.
    EXPECT_NEAR(l.vertices[1].position.y, 0.000000017418659f, 1e-15);
    EXPECT_NEAR(l.vertices[1].position.z, 0.92387956f, 1e-8);
    for (const Vertex& v : l.vertices) EXPECT_TRUE(sameBits(v.colour, Float3{0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(l.indices, sphereIndices(0));
}

// Shapes count their indices from the vertices already in the list.
// The vertices from the precomputed angles equal the direct computation to
// the bit, wherever the sphere is and whatever its size, on the first
// sphere and on every later one.
TEST_F(Scene, SphereVerticesMatchTheDirectComputationBitForBit) {
    struct Case {
        const char* what;
        Float3 centre;
        float radius;
    };
    const Case cases[] = {
        {"the controller's sphere at the origin", {0.0f, 0.0f, 0.0f}, 0.03f},
        {"a controller in the room", {0.1f, 0.5f, 1.0f}, 0.03f},
        {"negative coordinates", {-0.2f, -0.4f, -0.9f}, 0.03f},
        {"at the room's edge", {15.0f, -15.0f, 14.97f}, 0.03f},
        {"the unit sphere", {0.0f, 0.0f, 0.0f}, 1.0f},
        {"a large sphere far off", {-1234.5f, 987.25f, 3.0e3f}, 250.0f},
        {"a tiny sphere", {0.7f, 0.7f, 0.7f}, 1.0e-6f},
        {"radius zero", {0.3f, -0.3f, 1.5f}, 0.0f},
        {"a negative radius", {0.0f, 1.0f, 2.0f}, -0.5f},
    };
    // Twice over: the second pass reads the angles the first one left.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            // Starting from empty lists puts the sphere at vertex 0, so that vertex v lines up
            // with want[v], and keeps the nine cases from filling up the mesh.
            mesh.vertices.count = 0;
            mesh.indices.count = 0;
            addSphere(&mesh, c.centre, c.radius, Float3{0.25f, 0.5f, 0.75f});
            const Lists l = lists();
            const std::vector<Float3> want = directSpherePositions(c.centre, c.radius);
            // A fatal check, since the loop below indexes both vectors by the expected size.
            ASSERT_EQ(l.vertices.size(), want.size()) << c.what;
            for (size_t v = 0; v < want.size(); ++v) {
                EXPECT_TRUE(sameBits(l.vertices[v].position, want[v]))
                    << c.what << ", pass " << pass << ", vertex " << v << ": " << l.vertices[v].position.x << " "
                    << l.vertices[v].position.y << " " << l.vertices[v].position.z << " against " << want[v].x << " "
                    << want[v].y << " " << want[v].z;
            }
        }
    }
}

TEST_F(Scene, ShapesAfterOthersOffsetTheirIndices) {
    // The three shapes start at vertices 0, 8 and 8 + 114 = 122, the bases passed to the index
    // formulas below.
    addBox(&mesh, Float3{1, 2, 3}, 2.0f, Float3{1, 1, 1});
    addSphere(&mesh, Float3{0, 0, 0}, 0.5f, Float3{0, 0, 0});
    addBox(&mesh, Float3{0, 0, 0}, 1.0f, Float3{0, 0, 0});
    const Lists l = lists();
    ASSERT_EQ(l.vertices.size(), 8u + 114u + 8u);
    std::vector<uint32_t> expected = boxIndices(0);
    const std::vector<uint32_t> sphere = sphereIndices(8);
    const std::vector<uint32_t> box = boxIndices(122);
    expected.insert(expected.end(), sphere.begin(), sphere.end());
    expected.insert(expected.end(), box.begin(), box.end());
    EXPECT_EQ(l.indices, expected);
    // The size is the full edge: 2 around (1, 2, 3) puts corner 0 at +1 on each axis and corner 6
    // at -1 on each axis.
    EXPECT_TRUE(sameBits(l.vertices[0].position, Float3{2, 3, 4}));
    EXPECT_TRUE(sameBits(l.vertices[6].position, Float3{0, 1, 2}));
}

// A shape that does not fit whole is left out, so that no index ever points
// past the vertex list.
TEST_F(Scene, ShapeThatDoesNotFitIsLeftOut) {
    struct Case {
        uint32_t vertexCapacity, indexCapacity;
        uint32_t vertices, indices;
    };
    // The sphere is added first, so the box has to fit into what it leaves: 121 - 114 = 7 vertices
    // or 707 - 672 = 35 indices are one short. When the sphere itself is refused, the box still
    // goes in, which gives the rows with 8 and 36.
    const Case cases[] = {
        {130, 1000, 122, 708},  // room for the sphere and the box
        {122, 708, 122, 708},   // exactly room for both
        {121, 1000, 114, 672},  // the box's vertices do not fit
        {200, 707, 114, 672},   // the box's indices do not fit
        {113, 1000, 8, 36},     // the sphere's vertices do not fit
        {200, 671, 8, 36},      // the sphere's indices do not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vertexCapacity << "/" << c.indexCapacity);
        MeshBuilder small{};
        small.vertices.init(c.vertexCapacity);
        small.indices.init(c.indexCapacity);
        addSphere(&small, Float3{0, 0, 0}, 1.0f, Float3{0, 0, 0});
        addBox(&small, Float3{0, 0, 0}, 15.0f, Float3{0, 0, 0});
        EXPECT_EQ(small.vertices.size(), c.vertices);
        EXPECT_EQ(small.indices.size(), c.indices);
        // Holds in the refused cases too: a shape that left only its indices behind would fail
        // here.
        for (uint32_t i = 0; i < small.indices.size(); ++i) EXPECT_LT(*small.indices.at(i), small.vertices.size());
        small.indices.release();
        small.vertices.release();
    }
}

// Only a frame in which the button went down starts the test; holding or
// releasing it does nothing. The box shows the colour of the same frame.
TEST_F(Scene, OnlyTheFrameOfThePressStarts) {
    struct Case {
        XrBool32 current, changed;
        bool starts;
    };
    // A start needs both the button down and a change since the last sync. Down without a change
    // is holding, and a change without down is the release.
    const Case cases[] = {
        {XR_TRUE, XR_TRUE, true}, {XR_TRUE, XR_FALSE, false}, {XR_FALSE, XR_TRUE, false}, {XR_FALSE, XR_FALSE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.current << c.changed);
        // Puts the test back to idle, or the run begun by the first case would carry over into the
        // others.
        g_driftTest = kDriftTestStart;
        std::vector<std::string> writes;
        const Lists l = frame(snapshot(false, true, c.current, c.changed), &writes);
        const std::vector<int16_t> cues = takeCues();
        // Only the right hand is located, so one sphere of 114 vertices comes before the box.
        const Float3 box = l.vertices[114].colour;
        if (c.starts) {
            EXPECT_EQ(writes, std::vector<std::string>{"\nPlace the controllers on a static surface."});
            EXPECT_EQ(cues, std::vector<int16_t>{1});
            // Black in the very frame of the press means that the start is handled before the
            // box's colour is chosen.
            EXPECT_TRUE(sameBits(box, Float3{0, 0, 0}));
            EXPECT_TRUE(g_driftTest.running);
        } else {
            EXPECT_TRUE(writes.empty());
            EXPECT_TRUE(cues.empty());
            EXPECT_TRUE(sameBits(box, Float3{0.1f, 0.1f, 0.1f}));
            EXPECT_FALSE(g_driftTest.running);
        }
    }
}

// Held from frame 0 on, the button starts the test once: one message, one
// cue, and the delay still ends in frame 300, when the box turns blue.
TEST_F(Scene, HeldButtonStartsNothingMore) {
    std::vector<std::string> all;
    size_t cues = 0;
    for (int f = 0; f <= 400; ++f) {
        std::vector<std::string> writes;
        // The button is down in all 401 frames, but only frame 0 reports a change, so the later
        // frames are a hold.
        const Lists l = frame(snapshot(true, true, XR_TRUE, f == 0 ? XR_TRUE : XR_FALSE), &writes);
        cues += takeCues().size();
        all.insert(all.end(), writes.begin(), writes.end());
        // The box is black in frames 0 to 299 and blue from 300 on. It starts at vertex 228,
        // behind two spheres.
        const Float3 want = f < 300 ? Float3{0, 0, 0} : Float3{0, 0, 1};
        EXPECT_TRUE(sameBits(l.vertices[228].colour, want)) << f;
        if (f == 300) {
            EXPECT_EQ(writes, std::vector<std::string>{"\nDelay over. Measuring Drift"});
        }
    }
    // Collected over the whole run, so a repeated message in any frame would show up here as an
    // extra entry.
    EXPECT_EQ(all, (std::vector<std::string>{"\nPlace the controllers on a static surface.",
                                             "\nDelay over. Measuring Drift"}));
    EXPECT_EQ(cues, 1u);
}

// Without a location the right grip's pose is not read: the test keeps the
// last located position.
TEST_F(Scene, UnlocatedRightHandKeepsTheLastPosition) {
    // This frame stores the right grip's world position (0.1, 0.5, 1.0), which the second frame
    // must leave alone.
    frame(snapshot(false, true));
    InputSnapshot lostHand = snapshot(false, false);
    // A pose far from the first one: if it were read despite the cleared flag, the stored position
    // would become (40, -40, 40).
    lostHand.handPoses[1] = poseAt(40.0f, 40.0f, 40.0f);
    const Lists l = frame(lostHand);
    EXPECT_EQ(l.vertices.size(), 8u);
    EXPECT_TRUE(sameBits(g_driftTest.lastRightPosition, Float3{0.1f, 0.5f, 1.0f}));
}

// An inferred right grip (valid, not tracked) is drawn where the runtime
// guesses it, but the test keeps the last tracked position.
TEST_F(Scene, InferredRightHandIsDrawnButNotMeasured) {
    frame(snapshot(false, true));
    InputSnapshot inferred = snapshot(false, true);
    inferred.handTracked[1] = 0;
    inferred.handPoses[1] = poseAt(0.4f, 1.0f, -0.5f);
    const Lists l = frame(inferred);
    EXPECT_GT(l.vertices.size(), 8u) << "the right controller's sphere";
    EXPECT_TRUE(sameBits(g_driftTest.lastRightPosition, Float3{0.1f, 0.5f, 1.0f}));
}

}  // namespace
