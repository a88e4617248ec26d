// The eye matrix against points whose place on the screen is known from the
// field of view alone.
#include <gtest/gtest.h>

#include <cmath>

#include "xr/view_matrix.h"

namespace {

struct Ndc {
    float x, y, depth;
};

Ndc project(const Matrix4& m, float x, float y, float z) {
    float clip[4];
    for (int r = 0; r < 4; ++r) clip[r] = m.m[r] * x + m.m[4 + r] * y + m.m[8 + r] * z + m.m[12 + r];
    return {clip[0] / clip[3], clip[1] / clip[3], clip[2] / clip[3]};
}

constexpr float kQuarterTurn = 0.785398163f;  // 45 degrees
constexpr XrFovf kSymmetric{-kQuarterTurn, kQuarterTurn, kQuarterTurn, -kQuarterTurn};
constexpr XrPosef kStanding{{0, 0, 0, 1}, {0, 1.7f, 0}};

struct PointCase {
    const char* what;
    XrFovf fov;
    float x, y, z;  // world: z up, y forward; the eye stands at (0, 0, 1.7)
    Ndc expected;
};

TEST(EyeMatrix, PutsWorldPointsWhereTheFieldOfViewSays) {
    const float tan30 = std::tan(0.523598776f);
    const PointCase cases[] = {
        // Straight ahead, 4 m away: the middle, depth near / distance.
        {"ahead", kSymmetric, 0, 4, 1.7f, {0, 0, 0.02f / 4}},
        // Right and up by half the distance: half way to the right edge and
        // half way to the top (Vulkan's y points down).
        {"right and up", kSymmetric, 1, 2, 2.7f, {0.5f, -0.5f, 0.01f}},
        // At the near distance the depth is 1.
        {"near", kSymmetric, 0, 0.02f, 1.7f, {0, 0, 1}},
        // An asymmetric field, 45 degrees left and 30 right: the view's axis
        // lies (tL + tR) / W off the middle, to the right.
        {"asymmetric",
         XrFovf{-kQuarterTurn, 0.523598776f, kQuarterTurn, -kQuarterTurn},
         0,
         4,
         1.7f,
         {(1 - tan30) / (1 + tan30), 0, 0.005f}},
    };
    for (const PointCase& c : cases) {
        const Ndc p = project(eyeMatrix(kStanding, c.fov), c.x, c.y, c.z);
        EXPECT_NEAR(p.x, c.expected.x, 2e-5f) << c.what;
        EXPECT_NEAR(p.y, c.expected.y, 2e-5f) << c.what;
        EXPECT_NEAR(p.depth, c.expected.depth, 2e-6f) << c.what;
    }
}

TEST(EyeMatrix, FollowsTheEyesTurn) {
    // Turned a quarter to the left (about the stage's y axis): a point to the
    // world's left now lies ahead.
    const float half = 0.707106781f;
    const XrPosef turned{{0, half, 0, half}, {0, 1.7f, 0}};
    const Ndc p = project(eyeMatrix(turned, kSymmetric), -3, 0, 1.7f);
    EXPECT_NEAR(p.x, 0, 2e-5f);
    EXPECT_NEAR(p.y, 0, 2e-5f);
    EXPECT_NEAR(p.depth, 0.02f / 3, 2e-6f);
}

}  // namespace
