#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tracking/math.h"

namespace {

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// Expected results worked out independently of this code (IEEE double and
// single arithmetic following the algorithm step by step).
TEST(PolySin, ValuesToTheBit) {
    struct Case {
        double x;
        uint64_t result;
    };
    const Case cases[] = {
        {0.0, 0x3E686FD4041874BBull},  // the constant term, not 0
        {-0.0, 0x3E686FD4041874BBull},
        {1.5707963267948966, 0x3FEFFFFFE782555Dull},
        {3.0, 0x3FC21037F42750B5ull},
        {1.0, 0x3FEAED54A35FC5F8ull},
        {-1.0, 0xBFEAED54A35FC5F8ull},
        {0.5, 0x3FDEAEE86536B5D7ull},
        {10.0, 0xBFE1689ED73E5C02ull},
        {-20.0, 0xBFED36D9014D0DC7ull},
        // Scaled to exactly the half period: not folded, so the polynomial
        // runs just past pi and comes out negative ...
        {3.1415926535, 0xBE7916475D000000ull},
        // ... one unit later it is folded to 1e-10 with the sign flipped.
        {3.1415926536, 0xBE687D927154CD62ull},
        // The rounded-up period reduces to exactly 0.
        {6.2831853071, 0x3E686FD4041874BBull},
        {6.2831853072, 0x3E687D927154CD62ull},
        // Scaled products of 2^63 and more still reduce correctly.
        {1e9, 0x3FE1CE21A041F607ull},
        {1.7e9, 0x3FEFF0F2D4F41973ull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits(polySin(c.x)), c.result) << c.x;
    }
    EXPECT_EQ(polySin(0.0), 4.5517140733811874e-8);
    EXPECT_NEAR(polySin(1.5707963267948966), 0.99999995, 1e-8);
    EXPECT_NEAR(polySin(3.0), 0.14111995, 1e-8);
}

TEST(PolySin, OddAwayFromZero) {
    for (double x = 1e-9; x < 40.0; x = x * 1.37 + 1e-3) {
        EXPECT_EQ(bits(polySin(-x)), bits(-polySin(x))) << x;
    }
    EXPECT_NE(polySin(-0.0), -polySin(0.0));
}

TEST(PolySin, CloseToTheSineOverMinusTwentyToTwenty) {
    double worst = 0.0;
    for (int i = -200000; i <= 200000; ++i) {
        const double x = i * 1e-4;
        worst = std::fmax(worst, std::fabs(polySin(x) - std::sin(x)));
    }
    EXPECT_LT(worst, 4e-7);
}

// Beyond the fixed-point range there is no reduced argument.
TEST(PolySin, NoValueOutsideTheFixedPointRange) {
    const double inputs[] = {2e9, -2e9, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (double x : inputs) EXPECT_TRUE(std::isnan(polySin(x))) << x;
    EXPECT_FALSE(std::isnan(polySin(1.8e9)));
}

TEST(PolySin, CosineAndTangentDeriveFromIt) {
    EXPECT_EQ(bits(polyCos(0.0)), 0x3FEFFFFFE782555Dull);
    EXPECT_EQ(bits(polyCos(1.25)), bits(polySin(1.25 + 1.5707963267948966)));
    EXPECT_EQ(bits(polyTan(1.0)), 0x3FF8EB2460FA8344ull);
    EXPECT_NEAR(polyTan(1.0), std::tan(1.0), 1e-6);
}

TEST(VectorMath, SumsInTheStatedOrder) {
    // (2^24 + 1) + 1 rounds to 2^24 twice; 2^24 + (1 + 1) would not.
    EXPECT_EQ(lengthSquared(Float3{4096.0f, 1.0f, 1.0f}), 16777216.0f);
    EXPECT_EQ(lengthSquared(Float3{1.0f, 1.0f, 4096.0f}), 16777218.0f);
    EXPECT_EQ(length(Float3{3.0f, 4.0f, 0.0f}), 5.0f);
    EXPECT_EQ(bits(length(Float3{1.0f, 1.0f, 1.0f})), 0x3FDDB3D7u);  // sqrt(3), correctly rounded
    const Float3 d = subtract(Float3{1.0f, 2.0f, 3.0f}, Float3{0.5f, 4.0f, 3.0f});
    EXPECT_EQ(d.x, 0.5f);
    EXPECT_EQ(d.y, -2.0f);
    EXPECT_EQ(d.z, 0.0f);
}

TEST(VectorMath, FloatAbsClearsOnlyTheSignBit) {
    EXPECT_EQ(bits(floatAbs(-0.0f)), 0u);
    EXPECT_EQ(floatAbs(-2.5f), 2.5f);
    EXPECT_EQ(floatAbs(2.5f), 2.5f);
    EXPECT_EQ(bits(floatAbs(std::bit_cast<float>(0xFFC00001u))), 0x7FC00001u);
}

Float4 apply(const Matrix4& m, Float4 v) {
    const float* a = m.m;
    return Float4{((a[0] * v.x + a[4] * v.y) + a[8] * v.z) + a[12] * v.w,
                  ((a[1] * v.x + a[5] * v.y) + a[9] * v.z) + a[13] * v.w,
                  ((a[2] * v.x + a[6] * v.y) + a[10] * v.z) + a[14] * v.w,
                  ((a[3] * v.x + a[7] * v.y) + a[11] * v.z) + a[15] * v.w};
}

void expectMatrix(const Matrix4& actual, const float (&expected)[16]) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bits(actual.m[i]), bits(expected[i])) << "element " << i;
}

TEST(WorldFrame, XrAndWorldConvertBothWays) {
    const Float3 world = xrToWorld(Float3{0.0f, 0.0f, -1.0f});
    EXPECT_EQ(world.x, 0.0f);
    EXPECT_EQ(world.y, 1.0f);
    EXPECT_EQ(world.z, 0.0f);
    const Float3 hand = xrToWorld(Float3{0.1f, 1.0f, -0.5f});
    EXPECT_EQ(hand.x, 0.1f);
    EXPECT_EQ(hand.y, 0.5f);
    EXPECT_EQ(hand.z, 1.0f);
    EXPECT_EQ(bits(xrToWorld(Float3{1.0f, 2.0f, 0.0f}).y), 0x80000000u);  // negation is a sign flip

    const Float4 forward = apply(worldToXr(), Float4{0.0f, 1.0f, 0.0f, 1.0f});
    EXPECT_EQ(forward.x, 0.0f);
    EXPECT_EQ(forward.y, 0.0f);
    EXPECT_EQ(forward.z, -1.0f);
    EXPECT_EQ(forward.w, 1.0f);

    const Float3 points[] = {{0.1f, 1.0f, -0.5f}, {-3.0f, 0.25f, 7.0f}, {1e-3f, -2.0f, 0.0f}};
    for (const Float3& p : points) {
        const Float3 w = xrToWorld(p);
        const Float4 back = apply(worldToXr(), Float4{w.x, w.y, w.z, 1.0f});
        EXPECT_EQ(back.x, p.x);
        EXPECT_EQ(back.y, p.y);
        EXPECT_EQ(back.z, p.z);
        EXPECT_EQ(back.w, 1.0f);
    }
}

TEST(Matrices, ColumnsAndMultiplicationOrder) {
    const Matrix4 m =
        matrixFromColumns(Float4{1, 2, 3, 4}, Float4{5, 6, 7, 8}, Float4{9, 10, 11, 12}, Float4{13, 14, 15, 16});
    expectMatrix(m, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

    // translate · scale scales first; scale · translate scales the offset too.
    const Matrix4 translate =
        matrixFromColumns(Float4{1, 0, 0, 0}, Float4{0, 1, 0, 0}, Float4{0, 0, 1, 0}, Float4{1, 2, 3, 1});
    const Matrix4 scale =
        matrixFromColumns(Float4{2, 0, 0, 0}, Float4{0, 3, 0, 0}, Float4{0, 0, 4, 0}, Float4{0, 0, 0, 1});
    expectMatrix(matrixMultiply(translate, scale), {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 1, 2, 3, 1});
    expectMatrix(matrixMultiply(scale, translate), {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 2, 6, 12, 1});

    // A full product against one worked out by hand.
    expectMatrix(matrixMultiply(m, translate), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 51, 58, 65, 72});

    // The four products are summed left to right: ((1e8 + 1) - 1e8) + 1 is 1
    // in single precision, any other grouping gives 0 or 2.
    const Matrix4 a =
        matrixFromColumns(Float4{1e8f, 0, 0, 0}, Float4{1, 0, 0, 0}, Float4{-1e8f, 0, 0, 0}, Float4{1, 0, 0, 0});
    const Matrix4 ones =
        matrixFromColumns(Float4{1, 1, 1, 1}, Float4{0, 0, 0, 0}, Float4{0, 0, 0, 0}, Float4{0, 0, 0, 0});
    EXPECT_EQ(matrixMultiply(a, ones).m[0], 1.0f);
}

TEST(Matrices, ViewFromPose) {
    expectMatrix(viewFromPose(Float3{1, 2, 3}, Quaternion{0, 0, 0, 1}),
                 {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, -2, -3, 1});
    // Half a turn about y, exact in floats: R = diag(-1, 1, -1).
    expectMatrix(viewFromPose(Float3{1, 2, 3}, Quaternion{0, 1, 0, 0}),
                 {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 1, -2, 3, 1});

    // A third of a turn about (1, 1, 1), exact in floats: x to y, y to z, z to x.
    // Every term of the matrix is exercised with a non-zero product.
    expectMatrix(viewFromPose(Float3{1, 2, 3}, Quaternion{0.5f, 0.5f, 0.5f, 0.5f}),
                 {0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, -2, -3, -1, 1});
    // The inverse rotation: y to x, z to y, x to z.
    expectMatrix(viewFromPose(Float3{1, 2, 3}, Quaternion{-0.5f, -0.5f, -0.5f, 0.5f}),
                 {0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, -3, -1, -2, 1});

    // A quarter turn about y (OpenXR's up): the eye looks along -x. The eye
    // itself maps to the origin and a point one metre ahead to (0, 0, -1).
    const float h = 0.70710677f;
    const Matrix4 view = viewFromPose(Float3{1, 2, 3}, Quaternion{0, h, 0, h});
    const float expected[16] = {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 3, -2, -1, 1};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(view.m[i], expected[i], 1e-6) << i;
    const Float4 eye = apply(view, Float4{1, 2, 3, 1});
    const Float4 ahead = apply(view, Float4{0, 2, 3, 1});
    EXPECT_NEAR(eye.x, 0.0f, 1e-6);
    EXPECT_NEAR(eye.y, 0.0f, 1e-6);
    EXPECT_NEAR(eye.z, 0.0f, 1e-6);
    EXPECT_NEAR(ahead.x, 0.0f, 1e-6);
    EXPECT_NEAR(ahead.y, 0.0f, 1e-6);
    EXPECT_NEAR(ahead.z, -1.0f, 1e-6);
    EXPECT_EQ(ahead.w, 1.0f);
}

}  // namespace
