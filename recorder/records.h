// What the layer records: one plain record type per stream, each written as
// one CSV file. The application's threads push records; the writer thread
// alone formats and writes them. A record carries everything its row needs:
// the tables it was taken from may have moved on by the time it is written.
#pragma once

#include <openxr/openxr.h>

#include <cstdint>

namespace qmx_recorder {

// Which pose of a hand an action space follows, from the path it is bound to.
enum class SpaceKind : uint8_t { grip, aim, other };
inline const char* spaceKindName(SpaceKind kind) {
    switch (kind) {
        case SpaceKind::grip:
            return "grip";
        case SpaceKind::aim:
            return "aim";
        default:
            return "other";
    }
}
inline const char* handName(int hand) { return hand == 0 ? "left" : "right"; }

constexpr int64_t kNoFrame = -1;
constexpr uint32_t kNameBytes = 64;
// Views kept of one xrLocateViews (the primary stereo configuration has 2).
constexpr uint32_t kMaxViews = 4;
// A base space's id in the header: none yet, or beyond the table.
constexpr int16_t kBaseUnassigned = -1;
constexpr int16_t kBaseUntracked = -2;

// Where a late locate goes: the handles as the application gave them, and
// the table slots' generations at the time, which a destroy moves on.
struct SpaceRef {
    XrSpace handle;
    uint32_t generation;
    uint16_t slot;
};

// One xrLocateSpace of an action space bound to a hand.
struct PoseRecord {
    int64_t frame;   // the last frame waited when the call came
    XrTime time;     // the time the application asked for
    int64_t callNs;  // the host's monotonic clock at the call, in ns
    SpaceRef space, base;
    uint64_t flags;
    float position[3];
    float orientation[4];  // x y z w
    uint64_t velocityFlags;
    float linear[3];
    float angular[3];
    int32_t result;
    int16_t baseId;
    uint8_t hand;  // 0 left, 1 right
    SpaceKind kind;
    uint8_t hasVelocity;
};

struct ViewPose {
    float position[3];
    float orientation[4];
    float fov[4];  // left right up down, radians
};

// One xrLocateViews that returned views (or failed).
struct ViewRecord {
    int64_t frame;
    XrTime time;
    int64_t callNs;
    XrSession session;
    uint64_t sessionEpoch;  // the count of session ends when the call came
    SpaceRef base;
    XrViewConfigurationType configuration;
    uint64_t flags;
    uint32_t count;  // views kept, at most kMaxViews
    ViewPose views[kMaxViews];
    int32_t result;
    int16_t baseId;
};

// One waited frame, pushed once it is ended (or given up).
struct FrameRecord {
    int64_t frame;
    XrTime displayTime;
    XrDuration displayPeriod;
    int64_t waitBlockedNs;  // from the xrWaitFrame call to its return
    int64_t appFrameNs;     // from that return to the xrEndFrame call; -1 for a frame not ended
    int32_t waitResult;
    int32_t endResult;  // 1 for a frame not ended (no result is positive but XR_*_DISCARDED and such)
    int32_t layers;     // submitted by its xrEndFrame; -1 for a frame not ended
    uint8_t shouldRender;
    uint8_t ended;
};

// A session state change the application polled.
struct StateRecord {
    int64_t frame;
    XrTime time;
    int32_t state;
};

// A boolean action's answer that differs from the last one given for it.
struct ActionRecord {
    int64_t frame;
    XrTime lastChangeTime;
    char action[XR_MAX_ACTION_NAME_SIZE];
    char subaction[kNameBytes];  // empty: none
    uint8_t isActive;
    uint8_t state;
    uint8_t changed;
};

// The current interaction profile of one hand, after a change.
struct ProfileRecord {
    int64_t frame;
    uint8_t hand;
    char profile[XR_MAX_PATH_LENGTH];  // empty: none
};

}  // namespace qmx_recorder
