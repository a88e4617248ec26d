#include "world.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace simxr {

namespace {

// Without the added constant an input of 0 would come out as 0.
uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Uniform in [-1, 1], a pure function of its arguments so that every query of
// one frame sees the same jitter.
double jitter(uint64_t seed, int hand, int64_t frame, int axis) {
    // Frame and axis share one number, so the axis has to stay within 0 to 3: frame 5, axis 2
    // gives 22, while an axis 4 would collide with frame 6, axis 0.
    uint64_t h =
        splitmix(seed * 0x100000001b3ull ^ splitmix(static_cast<uint64_t>(frame) * 4 + static_cast<uint64_t>(axis)) ^
                 static_cast<uint64_t>(hand) << 62);
    return static_cast<double>(h >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0;
}

constexpr int kBellDraws = 4;

// The hand's offset on one axis in [-1, 1] (uniform) or [-2, 2] (bell, with
// the uniform's standard deviation: the mean of four draws has half of it).
double uniformOrBell(bool bell, uint64_t seed, int device, int64_t frame, int axis) {
    if (!bell) return jitter(seed, device, frame, axis);
    double sum = 0;
    for (int draw = 0; draw < kBellDraws; ++draw) sum += jitter(seed, device, frame * kBellDraws + draw, axis);
    return 2.0 * sum / kBellDraws;
}

// Uniform in (0, 1], on streams apart from the position jitter's, so that
// adding a kind of draw changes none of the others.
double unitDraw(uint64_t seed, int device, int64_t frame, uint64_t stream) {
    const uint64_t h =
        splitmix(splitmix(splitmix(seed ^ stream * 0xd6e8feb86659fd93ull) ^ static_cast<uint64_t>(frame)) ^
                 static_cast<uint64_t>(device));
    return static_cast<double>((h >> 11) + 1) / static_cast<double>(1ull << 53);
}

// Streams of unitDraw: two per normal draw of each of the six axes (position
// x y z, then the rotation about x y z), then the dropouts.
constexpr uint64_t kNormalStreams = 0x100;
constexpr uint64_t kDropoutStream = 0x200;
// Orientation offsets of the uniform and bell shapes come from the position
// jitter's function with this seed mixed in.
constexpr uint64_t kOrientationSalt = 0x5851f42d4c957f2dull;

// One draw of a tracker's jitter for an axis (0 to 2 position, 3 to 5
// rotation), in units of jitter_mm or orientation_jitter_deg.
double jitterDraw(const TrackerScenario& t, int device, int64_t frame, int axis) {
    if (t.jitterShape == JitterShape::Gaussian) {
        // Box-Muller: a true normal draw from two uniform ones.
        const double u1 = unitDraw(t.seed, device, frame, kNormalStreams + 2 * static_cast<uint64_t>(axis));
        const double u2 = unitDraw(t.seed, device, frame, kNormalStreams + 2 * static_cast<uint64_t>(axis) + 1);
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    }
    const bool bell = t.jitterShape == JitterShape::Bell;
    if (axis < 3) return uniformOrBell(bell, t.seed, device, frame, axis);
    return uniformOrBell(bell, t.seed ^ kOrientationSalt, device, frame, axis - 3);
}

XrQuaternionf qmul(const XrQuaternionf& a, const XrQuaternionf& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

XrQuaternionf toXr(const Quat& q) {
    return {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z), static_cast<float>(q.w)};
}
XrVector3f toXr(const Vec3& v) { return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)}; }

Vec3 plus(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 scaled(const Vec3& a, double f) { return {a.x * f, a.y * f, a.z * f}; }

Quat qmul(const Quat& a, const Quat& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Vec3 rotated(const Quat& q, const Vec3& v) {
    const Quat p = qmul(qmul(q, Quat{v.x, v.y, v.z, 0}), Quat{-q.x, -q.y, -q.z, q.w});
    return {p.x, p.y, p.z};
}

// The rotation by a rotation vector (radians).
Quat fromRotationVector(const Vec3& v) {
    const double angle = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (angle == 0) return {};
    const double s = std::sin(angle / 2) / angle;
    return {v.x * s, v.y * s, v.z * s, std::cos(angle / 2)};
}

// A device's place and motion in the stage, m, m/s and rad/s.
struct Motion {
    Vec3 position;
    Quat orientation;
    Vec3 velocity;
    Vec3 angular;
};

// Nanoseconds per second, and a drift's millimetres per minute in metres
// per nanosecond and per second.
constexpr double kNsPerS = 1e9;
constexpr double kMetresPerNsPerMmPerMin = 1e-3 / 60e9;
constexpr double kMetresPerSPerMmPerMin = 1e-3 / 60;

// Where the scenario puts a hand at `since` ns after frame 0's display time:
// its position, path (taken at the time itself) or replayed recording.
Motion handPlace(const Scenario& s, int hand, const Timeline& tl, int64_t since,
                 std::optional<ReplaySample>& replayed) {
    const HandScenario& h = s.hands[hand];
    Motion m{h.position, h.orientation, {}, {}};
    const double u = static_cast<double>(since) / static_cast<double>(tl.period);
    for (size_t i = 0; i < h.path.size() && static_cast<double>(h.path[i].frame) <= u; ++i) {
        m.position = h.path[i].position;
        if (!h.interpolate || i + 1 == h.path.size() || static_cast<double>(h.path[i + 1].frame) <= u) continue;
        const Keyframe& a = h.path[i];
        const Keyframe& b = h.path[i + 1];
        const double frames = static_cast<double>(b.frame - a.frame);
        const Vec3 step{b.position.x - a.position.x, b.position.y - a.position.y, b.position.z - a.position.z};
        m.position = plus(a.position, scaled(step, (u - static_cast<double>(a.frame)) / frames));
        m.velocity = scaled(step, kNsPerS / (frames * static_cast<double>(tl.period)));
    }
    if (s.replay) replayed = replayAt(*s.replay, hand, since);
    if (replayed) {
        const ReplaySample& r = *replayed;
        m.position = {r.position[0], r.position[1], r.position[2]};
        m.orientation = {r.orientation[0], r.orientation[1], r.orientation[2], r.orientation[3]};
        m.velocity = {r.velocity[0], r.velocity[1], r.velocity[2]};
        m.angular = {r.angularVelocity[0], r.angularVelocity[1], r.angularVelocity[2]};
    }
    return m;
}

const TrackerScenario& trackerOf(const Scenario& s, int device) {
    return device == kHeadDevice ? s.headTracker : s.hands[device];
}

// The offset the device keeps since its last found event that gave one.
Vec3 offsetAt(const Scenario& s, int device, int64_t frame) {
    Vec3 offset;
    for (const ScenarioEvent& e : s.events) {
        if (e.frame > frame) break;
        if (e.kind == EventKind::Tracking && e.hand == device && e.offsetMm) offset = scaled(*e.offsetMm, 1e-3);
    }
    return offset;
}

// The modelled pose, before the tracking state: place, drift, offset, jitter.
Motion modelledAt(const Scenario& s, int device, const Timeline& tl, XrTime time,
                  std::optional<ReplaySample>& replayed) {
    const int64_t frame = frameOf(tl, time);
    const int64_t since = time - (tl.anchor + tl.period);
    Motion m = device == kHeadDevice ? Motion{s.headPosition, s.headOrientation, {}, {}}
                                     : handPlace(s, device, tl, since, replayed);
    const TrackerScenario& t = trackerOf(s, device);
    if (since > 0) {
        m.position = plus(m.position, scaled(t.driftMmPerMin, static_cast<double>(since) * kMetresPerNsPerMmPerMin));
        m.velocity = plus(m.velocity, scaled(t.driftMmPerMin, kMetresPerSPerMmPerMin));
    }
    m.position = plus(m.position, offsetAt(s, device, frame));
    if (t.jitterMm > 0) {
        const double metres = t.jitterMm / 1000.0;
        m.position =
            plus(m.position, Vec3{metres * jitterDraw(t, device, frame, 0), metres * jitterDraw(t, device, frame, 1),
                                  metres * jitterDraw(t, device, frame, 2)});
    }
    if (t.orientationJitterDeg > 0) {
        const double radians = t.orientationJitterDeg * std::numbers::pi / 180.0;
        const Quat r =
            fromRotationVector({radians * jitterDraw(t, device, frame, 3), radians * jitterDraw(t, device, frame, 4),
                                radians * jitterDraw(t, device, frame, 5)});
        m.orientation = qmul(r, m.orientation);
        m.angular = rotated(r, m.angular);
    }
    return m;
}

// The device's tracking state at a frame and the frame its tracking event
// came in (-1 for the start).
Tracking trackingAt(const Scenario& s, int device, int64_t frame, int64_t& since) {
    Tracking state = Tracking::Full;
    since = -1;
    for (const ScenarioEvent& e : s.events) {
        if (e.frame > frame) break;
        if (e.kind == EventKind::Tracking && e.hand == device) {
            state = e.tracking;
            since = e.frame;
        }
    }
    const TrackerScenario& t = trackerOf(s, device);
    if (t.dropoutRate > 0 && unitDraw(t.seed, device, frame, kDropoutStream) <= t.dropoutRate) {
        return Tracking::Dropout;
    }
    return state;
}

}  // namespace

// Needs a unit quaternion. A quarter turn about y, (0, 0.707, 0, 0.707), takes (0, 0, -1) to (-1,
// 0, 0).
XrVector3f rotate(const XrQuaternionf& q, const XrVector3f& v) {
    // v + 2w(u x v) + 2u x (u x v)
    const float ux = q.x, uy = q.y, uz = q.z, w = q.w;
    float cx = uy * v.z - uz * v.y, cy = uz * v.x - ux * v.z, cz = ux * v.y - uy * v.x;
    float ccx = uy * cz - uz * cy, ccy = uz * cx - ux * cz, ccz = ux * cy - uy * cx;
    return {v.x + 2 * (w * cx + ccx), v.y + 2 * (w * cy + ccy), v.z + 2 * (w * cz + ccz)};
}

XrQuaternionf conjugate(const XrQuaternionf& q) { return {-q.x, -q.y, -q.z, q.w}; }
XrVector3f plus(const XrVector3f& a, const XrVector3f& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
XrVector3f minus(const XrVector3f& a, const XrVector3f& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
XrVector3f cross(const XrVector3f& a, const XrVector3f& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

XrPosef multiply(const XrPosef& a, const XrPosef& b) {
    XrPosef r;
    r.orientation = qmul(a.orientation, b.orientation);
    r.position = plus(rotate(a.orientation, b.position), a.position);
    return r;
}

XrPosef inverse(const XrPosef& p) {
    XrPosef r;
    r.orientation = conjugate(p.orientation);
    const XrVector3f t = rotate(r.orientation, p.position);
    r.position = {-t.x, -t.y, -t.z};
    return r;
}

bool validPose(const XrPosef& p) {
    const XrQuaternionf& q = p.orientation;
    float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // A NaN compares false with everything, so the range test alone would let it pass. n is the
    // squared length: lengths from about 0.995 to 1.005 are accepted.
    if (!std::isfinite(n) || std::fabs(n - 1.0f) > 0.01f) return false;
    return std::isfinite(p.position.x) && std::isfinite(p.position.y) && std::isfinite(p.position.z);
}

int64_t frameOf(const Timeline& tl, XrTime time) {
    if (tl.period <= 0) return 0;
    // In doubles: an application's time minus the anchor may not fit in 64 bits.
    const double f = (static_cast<double>(time) - static_cast<double>(tl.anchor)) / static_cast<double>(tl.period);
    return static_cast<int64_t>(std::llround(f)) - 1;
}

DeviceAnswer deviceAt(const Scenario& s, int device, const Timeline& tl, XrTime time) {
    DeviceAnswer a;
    int64_t stateFrame = -1;
    a.tracking = trackingAt(s, device, frameOf(tl, time), stateFrame);
    std::optional<ReplaySample> replayed;
    Motion m = modelledAt(s, device, tl, time, replayed);
    // A replayed hand is tracked no better than the recording and the
    // scenario's events both say.
    if (replayed && !replayed->tracked && a.tracking != Tracking::None && a.tracking != Tracking::Dropout) {
        a.tracking = replayed->orientationValid ? Tracking::OrientationOnly : Tracking::None;
    }
    const XrTime stateTime = tl.anchor + (stateFrame + 1) * tl.period;  // the display time of the state's frame
    switch (a.tracking) {
        case Tracking::Inferred: {
            const Vec3& rate = trackerOf(s, device).inferredDriftMmPerS;
            const double seconds = static_cast<double>(std::max<XrTime>(time - stateTime, 0)) / kNsPerS;
            m.position = plus(m.position, scaled(rate, seconds / 1000.0));
            m.velocity = plus(m.velocity, scaled(rate, 1e-3));
            break;
        }
        case Tracking::Frozen: {
            std::optional<ReplaySample> unused;
            m = modelledAt(s, device, tl, stateTime, unused);
            m.velocity = m.angular = {};
            break;
        }
        case Tracking::SnapToOrigin:
            m.position = m.velocity = {};
            break;
        default:
            break;
    }
    a.flags = locationFlags(a.tracking);
    a.pose = {toXr(m.orientation), toXr(m.position)};
    a.linearVelocity = toXr(m.velocity);
    a.angularVelocity = toXr(m.angular);
    return a;
}

XrSpaceLocationFlags locationFlags(Tracking tracking) {
    constexpr XrSpaceLocationFlags kOrientation =
        XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT;
    constexpr XrSpaceLocationFlags kPosition =
        XR_SPACE_LOCATION_POSITION_VALID_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
    switch (tracking) {
        case Tracking::Full:
        case Tracking::Frozen:
        case Tracking::SnapToOrigin:
            return kOrientation | kPosition;
        case Tracking::Inferred:
            return kOrientation | XR_SPACE_LOCATION_POSITION_VALID_BIT;
        case Tracking::OrientationOnly:
            return kOrientation;
        case Tracking::None:
        case Tracking::Dropout:
            break;
    }
    return 0;
}

XrSpaceVelocityFlags velocityFlags(XrSpaceLocationFlags flags) {
    XrSpaceVelocityFlags v = 0;
    if (flags & XR_SPACE_LOCATION_POSITION_VALID_BIT) v |= XR_SPACE_VELOCITY_LINEAR_VALID_BIT;
    if (flags & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) v |= XR_SPACE_VELOCITY_ANGULAR_VALID_BIT;
    return v;
}

XrPosef garbled(const XrPosef& pose, XrSpaceLocationFlags flags, int64_t frame) {
    constexpr uint64_t kGarbageSeed = 0x6a09e667f3bcc908ull;
    auto noise = [&](int axis) { return static_cast<float>(jitter(kGarbageSeed, 0, frame, axis)); };
    XrPosef r = pose;
    if ((flags & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) == 0) {
        // With w between 2 and 4 the squared length is at least 4, which validPose refuses.
        r.orientation = {noise(0), noise(1), noise(2), 3.0f + noise(0)};
    }
    if ((flags & XR_SPACE_LOCATION_POSITION_VALID_BIT) == 0) {
        r.position = {40.0f + 20.0f * noise(0), -40.0f + 20.0f * noise(1), 40.0f + 20.0f * noise(2)};
    }
    return r;
}

// A press holds at 1 until a release of the same path; a path that no event names reads 0.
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
