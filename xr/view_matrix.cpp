/*
 * Builds one eye's matrix: a world point passes through worldToXr, the view from the eye's pose,
 * then an off-centre projection without a far plane.
 */
#include "xr/view_matrix.h"

namespace {

constexpr float kNearDistance = 0.02f;

float tangent(float angle) { return static_cast<float>(polyTan(angle)); }

}  // namespace

Matrix4 eyeMatrix(const XrPosef& pose, const XrFovf& fov) {
    const float tL = tangent(fov.angleLeft);
    const float tR = tangent(fov.angleRight);
    const float tU = tangent(fov.angleUp);
    const float tD = tangent(fov.angleDown);
    const float w = floatAbs(tL) + floatAbs(tR);
    const float h = floatAbs(tU) + floatAbs(tD);
    // Depth is 0.02 / distance: 1 at 0.02, 0.01 at 2, towards 0 far away. The negated y row
    // matches Vulkan's downward y axis.
    const Matrix4 projection =
        matrixFromColumns(Float4{2.0f / w, 0.0f, 0.0f, 0.0f}, Float4{0.0f, -2.0f / h, 0.0f, 0.0f},
                          Float4{(tL + tR) / w, -(tU + tD) / h, 0.0f, -1.0f}, Float4{0.0f, 0.0f, kNearDistance, 0.0f});
    const Float3 position{pose.position.x, pose.position.y, pose.position.z};
    const Quaternion orientation{pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w};
    const Matrix4 view = viewFromPose(position, orientation);
    return matrixMultiply(matrixMultiply(projection, view), worldToXr());
}
