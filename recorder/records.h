// What the layer records: one plain record type per stream, each written as
// one CSV file. The application's threads push records; the writer thread
// alone formats and writes them.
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

// One xrLocateSpace of an action space bound to a hand.
struct PoseRecord {
    int64_t frame;  // the last frame waited when the call came
    XrTime time;    // the time the application asked for
    uint64_t flags;
    float position[3];
    float orientation[4];  // x y z w
    int32_t result;
    uint8_t hand;  // 0 left, 1 right
    SpaceKind kind;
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
    uint16_t action;    // index into the layer's action table
    uint8_t subaction;  // 0: none, else 1 + the index among the action's subaction paths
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
