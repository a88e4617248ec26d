#include "world.h"

#include <cmath>

namespace simxr {

namespace {

uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Uniform in [-1, 1], a pure function of its arguments so that every query of
// one frame sees the same jitter.
double jitter(uint64_t seed, int hand, int64_t frame, int axis) {
    uint64_t h =
        splitmix(seed * 0x100000001b3ull ^ splitmix(static_cast<uint64_t>(frame) * 4 + static_cast<uint64_t>(axis)) ^
                 static_cast<uint64_t>(hand) << 62);
    return static_cast<double>(h >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0;
}

constexpr int kBellDraws = 4;

// The hand's offset on one axis in [-1, 1] (uniform) or [-2, 2] (bell, with
// the uniform's standard deviation: the mean of four draws has half of it).
double handJitter(const HandScenario& h, int hand, int64_t frame, int axis) {
    if (!h.bellJitter) return jitter(h.seed, hand, frame, axis);
    double sum = 0;
    for (int draw = 0; draw < kBellDraws; ++draw) sum += jitter(h.seed, hand, frame * kBellDraws + draw, axis);
    return 2.0 * sum / kBellDraws;
}

XrQuaternionf toXr(const Quat& q) {
    return {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z), static_cast<float>(q.w)};
}
XrVector3f toXr(const Vec3& v) { return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)}; }

XrVector3f rotate(const XrQuaternionf& q, const XrVector3f& v) {
    // v + 2w(u x v) + 2u x (u x v)
    const float ux = q.x, uy = q.y, uz = q.z, w = q.w;
    float cx = uy * v.z - uz * v.y, cy = uz * v.x - ux * v.z, cz = ux * v.y - uy * v.x;
    float ccx = uy * cz - uz * cy, ccy = uz * cx - ux * cz, ccz = ux * cy - uy * cx;
    return {v.x + 2 * (w * cx + ccx), v.y + 2 * (w * cy + ccy), v.z + 2 * (w * cz + ccz)};
}

XrQuaternionf qmul(const XrQuaternionf& a, const XrQuaternionf& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// A replayed recording's pose at the frame's display time, counted from
// frame 0's as the recording's times are from its first display time.
std::optional<ReplaySample> replayedAt(const Scenario& s, int hand, int64_t frame) {
    if (!s.replay) return std::nullopt;
    const int64_t period = static_cast<int64_t>(std::llround(1e9 / s.refreshHz));
    return replayAt(*s.replay, hand, frame * period);
}

}  // namespace

XrPosef multiply(const XrPosef& a, const XrPosef& b) {
    XrPosef r;
    r.orientation = qmul(a.orientation, b.orientation);
    XrVector3f p = rotate(a.orientation, b.position);
    r.position = {p.x + a.position.x, p.y + a.position.y, p.z + a.position.z};
    return r;
}

XrPosef inverse(const XrPosef& p) {
    XrPosef r;
    r.orientation = {-p.orientation.x, -p.orientation.y, -p.orientation.z, p.orientation.w};
    XrVector3f t = rotate(r.orientation, p.position);
    r.position = {-t.x, -t.y, -t.z};
    return r;
}

bool validPose(const XrPosef& p) {
    const XrQuaternionf& q = p.orientation;
    float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (!std::isfinite(n) || std::fabs(n - 1.0f) > 0.01f) return false;
    return std::isfinite(p.position.x) && std::isfinite(p.position.y) && std::isfinite(p.position.z);
}

HandWorld handAt(const Scenario& s, int hand, int64_t frame) {
    const HandScenario& h = s.hands[hand];
    HandWorld w;
    Vec3 p = h.position;
    for (size_t i = 0; i < h.path.size(); ++i) {
        if (h.path[i].frame > frame) {
            if (h.interpolate && i > 0) {
                const Keyframe& a = h.path[i - 1];
                const Keyframe& b = h.path[i];
                double t = static_cast<double>(frame - a.frame) / static_cast<double>(b.frame - a.frame);
                p = {a.position.x + (b.position.x - a.position.x) * t, a.position.y + (b.position.y - a.position.y) * t,
                     a.position.z + (b.position.z - a.position.z) * t};
            }
            break;
        }
        p = h.path[i].position;
    }
    const std::optional<ReplaySample> replayed = replayedAt(s, hand, frame);
    if (replayed) p = {replayed->position[0], replayed->position[1], replayed->position[2]};
    if (h.jitterMm > 0) {
        double m = h.jitterMm / 1000.0;
        p.x += m * handJitter(h, hand, frame, 0);
        p.y += m * handJitter(h, hand, frame, 1);
        p.z += m * handJitter(h, hand, frame, 2);
    }
    w.grip.position = toXr(p);
    w.grip.orientation = toXr(h.orientation);
    w.tracking = trackingAt(s, hand, frame);
    // A replayed hand: the recording in place of position and path, jitter
    // on top, tracked no better than the recording and the scenario's
    // events both say.
    if (replayed) {
        w.grip.orientation = {replayed->orientation[0], replayed->orientation[1], replayed->orientation[2],
                              replayed->orientation[3]};
        if (!replayed->tracked && w.tracking != Tracking::None) {
            w.tracking = replayed->orientationValid ? Tracking::OrientationOnly : Tracking::None;
        }
    }
    return w;
}

Tracking trackingAt(const Scenario& s, int device, int64_t frame) {
    Tracking t = Tracking::Full;
    for (const ScenarioEvent& e : s.events) {
        if (e.frame > frame) break;
        if (e.kind == EventKind::Tracking && e.hand == device) t = e.tracking;
    }
    return t;
}

XrSpaceLocationFlags locationFlags(Tracking tracking) {
    switch (tracking) {
        case Tracking::Full:
            return XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
                   XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
        case Tracking::OrientationOnly:
            return XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT;
        case Tracking::None:
            break;
    }
    return 0;
}

XrPosef garbled(const XrPosef& pose, XrSpaceLocationFlags flags, int64_t frame) {
    constexpr uint64_t kGarbageSeed = 0x6a09e667f3bcc908ull;
    auto noise = [&](int axis) { return static_cast<float>(jitter(kGarbageSeed, 0, frame, axis)); };
    XrPosef r = pose;
    if ((flags & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) == 0) {
        r.orientation = {noise(0), noise(1), noise(2), 3.0f + noise(0)};
    }
    if ((flags & XR_SPACE_LOCATION_POSITION_VALID_BIT) == 0) {
        r.position = {40.0f + 20.0f * noise(0), -40.0f + 20.0f * noise(1), 40.0f + 20.0f * noise(2)};
    }
    return r;
}

float inputValueAt(const Scenario& s, const std::string& path, int64_t frame) {
    float v = 0;
    for (const ScenarioEvent& e : s.events) {
        if (e.frame > frame) break;
        if ((e.kind == EventKind::Press || e.kind == EventKind::Release) && e.path == path) {
            v = e.kind == EventKind::Press ? 1.0f : 0.0f;
        }
    }
    return v;
}

XrPosef headPose(const Scenario& s) { return {toXr(s.headOrientation), toXr(s.headPosition)}; }

XrPosef recentreOrigin(const ScenarioEvent& e) { return {toXr(e.turn), toXr(e.origin)}; }

XrPosef recentring(const Scenario& s, XrReferenceSpaceType type, int64_t frame) {
    XrPosef origin{{0, 0, 0, 1}, {0, 0, 0}};
    for (const ScenarioEvent& e : s.events) {
        if (e.frame > frame) break;
        if (e.kind != EventKind::Recentre || e.space != type) continue;
        origin = multiply(origin, recentreOrigin(e));
        // Many turns in floats would drift off unit length.
        XrQuaternionf& q = origin.orientation;
        const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        q = {q.x / n, q.y / n, q.z / n, q.w / n};
    }
    return origin;
}

}  // namespace simxr
