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

#include "recorder/clock.h"
#include "recorder/records.h"
#include "recorder/ring.h"

namespace qmx_recorder {

// The environment variables the layer reads.
constexpr const char* kOutputVariable = "QMX_RECORDER_DIR";
// Caps every ring (records, a power of two), to see how drops are counted.
constexpr const char* kRingVariable = "QMX_RECORDER_RING_RECORDS";
// The writer's period in ms, 1 to 60000 (a crash loses up to two periods).
constexpr const char* kFlushVariable = "QMX_RECORDER_FLUSH_MS";
// "1": every recorded pose and view is located again once its time is past.
constexpr const char* kPredictionVariable = "QMX_RECORDER_PREDICTION";
// How far past, in ms (1 to kMaxPredictionDelayMs).
constexpr const char* kPredictionDelayVariable = "QMX_RECORDER_PREDICTION_DELAY_MS";

constexpr const char* kLayerName = QMX_RECORDER_LAYER_NAME;

constexpr uint32_t kMaxActions = 256;
constexpr uint32_t kMaxSubactions = 8;
constexpr uint32_t kMaxBindings = 1024;
constexpr uint32_t kMaxSpaces = 256;
constexpr uint32_t kMaxBaseSpaces = 256;
// API layers named in the header on either side of the recorder.
constexpr uint32_t kMaxLayers = 16;
// The writer empties the rings and flushes the files this often unless told
// otherwise, so a crash loses at most two periods.
constexpr int kFlushMs = 50;
constexpr int kPredictionDelayMs = 50;
constexpr int kMaxPredictionDelayMs = 10000;
// With prediction on the writer looks for late locates due at least this
// often, whatever its flush period.
constexpr int kLateLocateMs = 10;
// Frames waited and not yet ended that the layer follows at once; an older
// one whose slot comes round again is written out as never ended.
constexpr uint32_t kPendingFrames = 8;

struct ActionSlot {
    std::atomic<XrAction> handle{XR_NULL_HANDLE};
    XrActionSet set = XR_NULL_HANDLE;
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

// What a space is, as the header's base_spaces names it.
enum class SpaceOrigin : uint8_t { reference, action, other };
struct SpaceDescription {
    SpaceOrigin origin = SpaceOrigin::other;
    XrReferenceSpaceType referenceType = XR_REFERENCE_SPACE_TYPE_VIEW;
    char action[XR_MAX_ACTION_NAME_SIZE] = {};
    char subaction[kNameBytes] = {};
    XrPosef pose = {{0, 0, 0, 1}, {0, 0, 0}};
};
bool sameDescription(const SpaceDescription& a, const SpaceDescription& b);

struct SpaceSlot {
    std::atomic<XrSpace> handle{XR_NULL_HANDLE};
    XrSession session = XR_NULL_HANDLE;  // null for a space the layer did not see made
    XrAction action = XR_NULL_HANDLE;
    XrPath subaction = XR_NULL_PATH;
    SpaceDescription description;
    std::atomic<int8_t> hand{-1};  // -1: no hand, not recorded
    std::atomic<uint8_t> kind{0};
    // Moves on when the space goes (under lateLock), so that a late locate
    // taken for it before is never made.
    std::atomic<uint32_t> generation{0};
    std::atomic<int16_t> baseId{kBaseUnassigned};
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
    int64_t startedUnixS = 0;  // wall clock, at the instance's creation
    char layersBefore[kMaxLayers][XR_MAX_API_LAYER_NAME_SIZE] = {};
    uint32_t layersBeforeCount = 0;
    char layersAfter[kMaxLayers][XR_MAX_API_LAYER_NAME_SIZE] = {};
    uint32_t layersAfterCount = 0;
};

// What the writer calls further down itself: the late locates and the
// clock's conversion, while the instance lives.
struct Downstream {
    XrInstance instance = XR_NULL_HANDLE;
    PFN_xrLocateSpace locateSpace = nullptr;
    PFN_xrLocateViews locateViews = nullptr;
    ClockKind clock = ClockKind::none;
    bool clockByRecorder = false;
    PFN_xrVoidFunction convert = nullptr;  // the clock extension's to-XrTime function
};

struct Recording {
    Ring<PoseRecord, 1 << 15> poses;
    Ring<ViewRecord, 1 << 13> views;
    Ring<FrameRecord, 1 << 13> frames;
    Ring<StateRecord, 1 << 8> states;
    Ring<ActionRecord, 1 << 12> actions;
    Ring<ProfileRecord, 1 << 6> profiles;

    Header header;
    Downstream downstream;
    std::mutex setupLock;  // the tables' writers (not per-frame calls)
    ActionSlot actionTable[kMaxActions];
    std::atomic<uint32_t> actionCount{0};  // slots ever used; a free one has a null handle
    Binding bindings[kMaxBindings] = {};
    uint32_t bindingCount = 0;
    SpaceSlot spaceTable[kMaxSpaces];
    std::atomic<uint32_t> spaceCount{0};
    SpaceDescription baseSpaces[kMaxBaseSpaces];
    uint32_t baseSpaceCount = 0;  // under setupLock
    XrPath handPaths[2] = {};
    XrPath currentProfile[2] = {};
    uint64_t untracked = 0;  // actions, bindings or spaces beyond the tables

    // Late locates: held by the writer while it locates, and by a destroy
    // while it moves generations on.
    std::mutex lateLock;
    std::atomic<uint64_t> sessionEpoch{0};
    bool prediction = false;
    int64_t predictionDelayNs = 0;
    // The newest waited frame's display time less its period: where the
    // runtime's present is at least.
    std::atomic<XrTime> frameClock{0};

    // Frames waited and not yet ended, by frame number modulo the slots.
    struct PendingFrame {
        bool used = false;
        FrameRecord record{};
        int64_t waitReturnNs = 0;
    };
    std::mutex frameLock;
    PendingFrame pending[kPendingFrames];
    std::atomic<int64_t> lastWaited{kNoFrame};
    int64_t begun = kNoFrame;

    // The writer.
    std::filesystem::path directory;
    FILE* files[6] = {};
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

// The writer's side (writer.cpp).
bool outputRequested();         // whether the environment names a folder to record into
bool openOutput(Recording& r);  // claims the folder, opens the files, writes the first header, starts the thread
// Stops the thread, writes everything left and the final header.
// `runtimeAlive`: the instance still exists, so late locates and the clock
// may still be asked (not so at the process's exit or an ending signal).
void finishOutput(Recording& r, bool atExit, bool runtimeAlive);
// `final` and `interrupted` ask the runtime nothing; `final` (the process's
// exit, where the writer may have been stopped holding the files) gives up
// when the files are taken, `interrupted` (a console event while the writer
// lives) waits for them.
enum class Drain { periodic, closing, final, interrupted };
void drainOutput(Recording& r, Drain drain);  // empties the rings into the files (under writerLock)
// Makes the late locates due now, on the caller's thread; their rows are
// left for the writer (no file is touched).
void makeDueLateLocates(Recording& r);

}  // namespace qmx_recorder
