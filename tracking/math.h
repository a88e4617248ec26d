// The value types and arithmetic shared by the test, the scene and the view
// rendering. Results are reproduced to the bit: every sum is formed in the
// order written, vectors and matrices in single precision, the trigonometry
// in double precision.
#pragma once

#include <cstdint>

struct Float3 {
    float x, y, z;
};

struct Float4 {
    float x, y, z, w;
};

// A unit rotation, laid out as the OpenXR orientation.
struct Quaternion {
    float x, y, z, w;
};

// Column-major: element (row r, column c) is m[4c + r]; applied to column
// vectors. The headset shaders take this layout unchanged.
struct Matrix4 {
    float m[16];
};

Float3 subtract(Float3 a, Float3 b);
float lengthSquared(Float3 v);
float length(Float3 v);
float floatAbs(float f);

// World frame: z up, y forward. OpenXR (X, Y, Z) is world (X, -Z, Y).
Float3 xrToWorld(Float3 p);

Matrix4 matrixFromColumns(Float4 c0, Float4 c1, Float4 c2, Float4 c3);
Matrix4 matrixMultiply(const Matrix4& a, const Matrix4& b);
// Eye-from-world for an eye at p with orientation q (not normalised).
Matrix4 viewFromPose(Float3 p, Quaternion q);
// World (x, y, z) to OpenXR (x, z, -y).
Matrix4 worldToXr();

// The program's own sine: a fixed-point range reduction and one polynomial
// over [0, pi]. Not odd at 0: polySin(0) is the constant term.
double polySin(double x);
double polyCos(double x);
// No guard against a zero cosine.
double polyTan(double x);
