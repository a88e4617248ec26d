/*
 * Provides the vector, matrix and trigonometric arithmetic behind the scene and the eye views. The
 * functions keep no state and return their results by value. Cosine and tangent both go through
 * the one sine, so its rounding and its NaN result reach them too. Regrouping a sum can change the
 * last bits of a result.
 */
#include "tracking/math.h"

#include <bit>
#include <cmath>

Float3 subtract(Float3 a, Float3 b) { return Float3{a.x - b.x, a.y - b.y, a.z - b.z}; }

float lengthSquared(Float3 v) { return (v.x * v.x + v.y * v.y) + v.z * v.z; }

float length(Float3 v) { return std::sqrt(lengthSquared(v)); }

// Clears the sign bit only, so -0.0 becomes 0.0 and a NaN stays a NaN.
float floatAbs(float f) { return std::bit_cast<float>(std::bit_cast<uint32_t>(f) & 0x7FFFFFFFu); }

Float3 xrToWorld(Float3 p) { return Float3{p.x, -p.z, p.y}; }

Matrix4 matrixFromColumns(Float4 c0, Float4 c1, Float4 c2, Float4 c3) {
    return Matrix4{{c0.x, c0.y, c0.z, c0.w, c1.x, c1.y, c1.z, c1.w, c2.x, c2.y, c2.z, c2.w, c3.x, c3.y, c3.z, c3.w}};
}

// Gives a times b, so the product applies b to a vector first and a second.
Matrix4 matrixMultiply(const Matrix4& a, const Matrix4& b) {
    Matrix4 c;
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            const float* bc = b.m + 4 * col;
            c.m[4 * col + row] =
                ((a.m[row] * bc[0] + a.m[4 + row] * bc[1]) + a.m[8 + row] * bc[2]) + a.m[12 + row] * bc[3];
        }
    }
    return c;
}

// The upper 3x3 is the transpose of the pose's rotation, which is its inverse for a unit
// quaternion. The last column is the position turned by that inverse and negated: with no
// rotation, p = (1, 2, 3) gives -1, -2, -3.
Matrix4 viewFromPose(Float3 p, Quaternion q) {
    const float tx = q.x + q.x;
    const float ty = q.y + q.y;
    const float tz = q.z + q.z;
    const float xx = tx * q.x;
    const float yy = ty * q.y;
    const float zz = tz * q.z;
    const float yz = tz * q.y;
    const float wx = tx * q.w;
    const float xy = ty * q.x;
    const float wz = tz * q.w;
    const float xz = tz * q.x;
    const float wy = ty * q.w;

    Matrix4 v;
    v.m[0] = (1.0f - yy) - zz;
    v.m[1] = xy - wz;
    v.m[2] = xz + wy;
    v.m[3] = 0.0f;
    v.m[4] = xy + wz;
    v.m[5] = (1.0f - xx) - zz;
    v.m[6] = yz - wx;
    v.m[7] = 0.0f;
    v.m[8] = xz - wy;
    v.m[9] = yz + wx;
    v.m[10] = (1.0f - xx) - yy;
    v.m[11] = 0.0f;
    v.m[12] = -((p.x * v.m[0] + p.y * v.m[4]) + p.z * v.m[8]);
    v.m[13] = -((p.x * v.m[1] + p.y * v.m[5]) + p.z * v.m[9]);
    v.m[14] = -((p.x * v.m[2] + p.y * v.m[6]) + p.z * v.m[10]);
    v.m[15] = 1.0f;
    return v;
}

// Undoes xrToWorld: (1, 2, 3) becomes (1, 3, -2), which xrToWorld takes back to (1, 2, 3).
Matrix4 worldToXr() {
    return matrixFromColumns(Float4{1.0f, 0.0f, 0.0f, 0.0f}, Float4{0.0f, 0.0f, -1.0f, 0.0f},
                             Float4{0.0f, 1.0f, 0.0f, 0.0f}, Float4{0.0f, 0.0f, 0.0f, 1.0f});
}

namespace {

// One period and half a period in units of 1e-10. The period is rounded up
// and the half period truncated; the polynomial was fitted to exactly these.
constexpr uint64_t kFixedPeriod = 62831853071ull;
constexpr uint64_t kFixedHalfPeriod = 31415926535ull;

constexpr double kSineCoefficients[9] = {
    4.5517140733811874e-8,  0.9999970004302337,      0.000031243756491279205,
    -0.16679275506280747,   0.00025818863093773166,  0.008030590744178915,
    0.00021456939091591166, -0.00029101928090914685, 0.000023158565609282677,
};

}  // namespace

double polySin(double x) {
    bool negative = false;
    if (0.0 > x) {
        x = -x;
        negative = true;
    }
    // The reduction needs the scaled argument as an integer; past 2^64 (and
    // for NaN) there is none, so the sine has no value either.
    const double scaled = x * 1e10;
    // Written as a negated less-than because a comparison with NaN is false; a plain >= would let
    // NaN through to the integer conversion.
    if (!(scaled < 18446744073709551616.0)) return std::bit_cast<double>(0x7FF8000000000000ull);
    // For x = 4, b is 40000000000, above the half period; taking that off leaves 8584073465 and
    // flips the sign, so the result is minus the sine of about 0.858.
    uint64_t b = static_cast<uint64_t>(scaled) % kFixedPeriod;
    if (b > kFixedHalfPeriod) {
        b -= kFixedHalfPeriod;
        negative = !negative;
    }
    const double d = static_cast<double>(static_cast<float>(b) / 1e10f);

    const double* c = kSineCoefficients;
    // The coefficients go by ascending power: c[k] multiplies d to the k, and p holds that power
    // as the loop runs.
    double r = c[0] + d * c[1];
    double p = d * d;
    for (int k = 2; k <= 8; ++k) {
        r += p * c[k];
        p *= d;
    }
    return negative ? -r : r;
}

double polyCos(double x) { return polySin(x + 1.5707963267948966); }

double polyTan(double x) {
    const double sine = polySin(x);
    return sine / polyCos(x);
}
