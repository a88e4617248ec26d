// The layer's one recording: the tables the hooks fill, the rings they push
// into, and the writer thread that empties the rings into the output folder.
#pragma once

#include <openxr/openxr.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "recorder/records.h"
#include "recorder/ring.h"

namespace qmx_recorder {

// The environment variables the layer reads.
constexpr const char* kOutputVariable = "QMX_RECORDER_DIR";
// Caps every ring (records, a power of two), to see how drops are counted.
constexpr const char* kRingVariable = "QMX_RECORDER_RING_RECORDS";
// The writer's period in ms, 1 to 60000 (a crash loses up to two periods).
constexpr const char* kFlushVariable = "QMX_RECORDER_FLUSH_MS";

constexpr uint32_t kMaxActions = 256;
constexpr uint32_t kMaxSubactions = 8;
constexpr uint32_t kMaxBindings = 1024;
constexpr uint32_t kMaxSpaces = 256;
// The writer empties the rings and flushes the files this often unless told
// otherwise, so a crash loses at most two periods.
constexpr int kFlushMs = 50;

struct ActionSlot {
    std::atomic<XrAction> handle{XR_NULL_HANDLE};
    XrActionType type = XR_ACTION_TYPE_BOOLEAN_INPUT;
    char name[XR_MAX_ACTION_NAME_SIZE] = {};
    uint32_t subactionCount = 0;
    XrPath subactions[kMaxSubactions] = {};
    char subactionNames[kMaxSubactions][kNameBytes] = {};
    // The last boolean answer per subaction slot: bit 0 known, bit 1 active, bit 2 state.
    std::atomic<uint8_t> last[kMaxSubactions + 1] = {};
    std::atomic<XrTime> lastChange[kMaxSubactions + 1] = {};
};

struct Binding {
    XrAction action;
    XrPath profile;
    int8_t hand;  // -1: not a hand's
    SpaceKind kind;
};

struct SpaceSlot {
    std::atomic<XrSpace> handle{XR_NULL_HANDLE};
    XrAction action = XR_NULL_HANDLE;
    XrPath subaction = XR_NULL_PATH;
    std::atomic<int8_t> hand{-1};  // -1: no hand, not recorded
    std::atomic<uint8_t> kind{0};
};

// Text of the header, copied in when the application creates its instance
// and system (no allocation: fixed arrays).
struct Header {
    char application[XR_MAX_APPLICATION_NAME_SIZE] = {};
    uint32_t applicationVersion = 0;
    char engine[XR_MAX_ENGINE_NAME_SIZE] = {};
    uint32_t engineVersion = 0;
    XrVersion apiVersion = 0;
    char runtime[XR_MAX_RUNTIME_NAME_SIZE] = {};
    XrVersion runtimeVersion = 0;
    bool haveSystem = false;
    char system[XR_MAX_SYSTEM_NAME_SIZE] = {};
    uint32_t vendorId = 0;
    uint64_t systemId = 0;
    bool orientationTracking = false, positionTracking = false;
    int64_t startedNs = 0;     // steady clock, at the instance's creation
    int64_t startedUnixS = 0;  // wall clock, the same moment
};

struct Recording {
    Ring<PoseRecord, 1 << 15> poses;
    Ring<FrameRecord, 1 << 13> frames;
    Ring<StateRecord, 1 << 8> states;
    Ring<ActionRecord, 1 << 12> actions;
    Ring<ProfileRecord, 1 << 6> profiles;

    Header header;
    std::mutex setupLock;  // the tables' writers (not per-frame calls)
    ActionSlot actionTable[kMaxActions];
    std::atomic<uint32_t> actionCount{0};
    Binding bindings[kMaxBindings] = {};
    uint32_t bindingCount = 0;
    SpaceSlot spaceTable[kMaxSpaces];
    std::atomic<uint32_t> spaceCount{0};
    XrPath handPaths[2] = {};
    XrPath currentProfile[2] = {};
    uint64_t untracked = 0;  // actions, bindings or spaces beyond the tables

    // Frames waited and not yet ended, by frame number modulo the slots.
    struct PendingFrame {
        bool used = false;
        FrameRecord record{};
        int64_t waitReturnNs = 0;
    };
    std::mutex frameLock;
    PendingFrame pending[8];
    std::atomic<int64_t> lastWaited{kNoFrame};
    int64_t begun = kNoFrame;

    // The writer.
    std::filesystem::path directory;
    FILE* files[5] = {};
    std::thread writer;
    std::mutex writerLock;  // held while the rings are emptied into the files
    std::mutex wakeLock;
    std::condition_variable wake;
    int flushMs = kFlushMs;
    std::atomic<bool> stop{false};
    std::atomic<bool> active{false};
    std::atomic<int> interrupted{0};  // the signal that ends the process, once written out
};

Recording& recording();
int64_t steadyNowNs();

// The writer's side (writer.cpp).
bool openOutput(Recording& r);  // creates the folder and files, writes the first header, starts the thread
void finishOutput(Recording& r, bool atExit);  // stops the thread, writes everything left and the final header
void drainOutput(Recording& r, bool final);    // empties the rings into the files (under writerLock)

}  // namespace qmx_recorder
