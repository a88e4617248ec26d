// The recording API layer: every call goes on to the next layer or the
// runtime unchanged and its result comes back unchanged; on the way back the
// layer copies what it records into plain records and pushes them into
// rings. Nothing here writes a file or allocates in the per-frame calls.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "openxr_shared/loader_interface.h"
#include "recorder/recorder.h"

#if defined(_WIN32)
// C linkage keeps the name unmangled, because the loader looks the entry point up by its plain
// name.
#define QMX_LAYER_EXPORT extern "C" __declspec(dllexport)
#else
// Keeps the entry point visible even when the library is built with hidden symbols by default.
#define QMX_LAYER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace qmx_recorder {

Recording& recording() {
    static Recording* r = new Recording();  // never freed: the writer may outlive static destruction
    return *r;
}

bool sameDescription(const SpaceDescription& a, const SpaceDescription& b) {
    // Spaces the layer knows nothing of are each their own.
    if (a.origin == SpaceOrigin::other || a.origin != b.origin) return false;
    const bool samePose = std::memcmp(&a.pose, &b.pose, sizeof a.pose) == 0;
    if (a.origin == SpaceOrigin::reference) return a.referenceType == b.referenceType && samePose;
    return std::strcmp(a.action, b.action) == 0 && std::strcmp(a.subaction, b.subaction) == 0 && samePose;
}

namespace {

// What the layer calls further down: the functions it intercepts and the
// queries it makes itself.
#define QMX_NEXT_FUNCTIONS(X)              \
    X(xrDestroyInstance)                   \
    X(xrGetInstanceProperties)             \
    X(xrGetSystem)                         \
    X(xrGetSystemProperties)               \
    X(xrPollEvent)                         \
    X(xrStringToPath)                      \
    X(xrPathToString)                      \
    X(xrCreateSession)                     \
    X(xrDestroySession)                    \
    X(xrEndSession)                        \
    X(xrDestroyActionSet)                  \
    X(xrCreateAction)                      \
    X(xrDestroyAction)                     \
    X(xrSuggestInteractionProfileBindings) \
    X(xrCreateReferenceSpace)              \
    X(xrCreateActionSpace)                 \
    X(xrDestroySpace)                      \
    X(xrLocateSpace)                       \
    X(xrLocateViews)                       \
    X(xrWaitFrame)                         \
    X(xrBeginFrame)                        \
    X(xrEndFrame)                          \
    X(xrGetActionStateBoolean)             \
    X(xrGetCurrentInteractionProfile)

struct Next {
    XrInstance instance = XR_NULL_HANDLE;
    PFN_xrGetInstanceProcAddr getInstanceProcAddr = nullptr;
#define QMX_DECLARE(name) PFN_##name name = nullptr;
    QMX_NEXT_FUNCTIONS(QMX_DECLARE)
#undef QMX_DECLARE
};
Next g_next;

// The functions this layer hands out in place of the next one's.
#define QMX_HOOKED_FUNCTIONS(X)            \
    X(xrDestroyInstance)                   \
    X(xrGetSystem)                         \
    X(xrPollEvent)                         \
    X(xrCreateSession)                     \
    X(xrDestroySession)                    \
    X(xrEndSession)                        \
    X(xrDestroyActionSet)                  \
    X(xrCreateAction)                      \
    X(xrDestroyAction)                     \
    X(xrSuggestInteractionProfileBindings) \
    X(xrCreateReferenceSpace)              \
    X(xrCreateActionSpace)                 \
    X(xrDestroySpace)                      \
    X(xrLocateSpace)                       \
    X(xrLocateViews)                       \
    X(xrWaitFrame)                         \
    X(xrBeginFrame)                        \
    X(xrEndFrame)                          \
    X(xrGetActionStateBoolean)

// Cuts the text to size - 1 characters and always ends it: "grip" into 4 bytes becomes "gri".
// `size` must be at least 1, since the terminator is written in any case.
void copyText(char* to, size_t size, const char* from) {
    size_t n = 0;
    for (; n + 1 < size && from[n] != '\0'; ++n) to[n] = from[n];
    to[n] = '\0';
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The array reference ties the buffer to the length passed on to the runtime. The null path gives
// false and an empty text, which recordProfiles uses as the text for a hand without a profile.
bool pathText(XrPath path, char (&text)[XR_MAX_PATH_LENGTH]) {
    uint32_t length = 0;
    text[0] = '\0';
    if (path == XR_NULL_PATH) return false;
    return XR_SUCCEEDED(g_next.xrPathToString(g_next.instance, path, XR_MAX_PATH_LENGTH, &length, text));
}

// Matches the two top-level hand paths exactly; a longer path below one of them gives -1. Runtimes
// give equal strings equal XrPath values within one instance, so comparing numbers is enough.
int handOfPath(XrPath path) {
    const Recording& r = recording();
    if (path == XR_NULL_PATH) return -1;
    if (path == r.handPaths[0]) return 0;
    if (path == r.handPaths[1]) return 1;
    return -1;
}

// ---- the tables

// The action and space tables change under setupLock while frame calls read
// them without it. A slot is filled before its handle is published
// (release) and a reader trusts a slot only once it has seen the handle it
// looks for (acquire); `count` is how many slots were ever used, published
// the same way. A slot whose handle is null is free for the next one, and
// was reset when it was freed (or was never used).
template <typename Slot, size_t N, typename Handle>
Slot* findSlot(Slot (&table)[N], const std::atomic<uint32_t>& count, Handle handle) {
    if (handle == XR_NULL_HANDLE) return nullptr;
    const uint32_t used = count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < used; ++i) {
        if (table[i].handle.load(std::memory_order_acquire) == handle) return &table[i];
    }
    return nullptr;
}

// Takes a free slot for `handle`, fills it with `fill` and publishes it; a
// full table counts the handle as untracked. A slot still holding the same
// handle value is stale (the runtime reuses values of handles that went
// without the layer seeing it) and is retired first. Under setupLock.
template <typename Slot, size_t N, typename Handle, typename Reset, typename Fill>
Slot* addSlot(Recording& r, Slot (&table)[N], std::atomic<uint32_t>& count, Handle handle, Reset reset, Fill fill) {
    const uint32_t used = count.load(std::memory_order_relaxed);
    uint32_t index = used;
    for (uint32_t i = 0; i < used; ++i) {
        const Handle held = table[i].handle.load(std::memory_order_relaxed);
        if (held == handle) reset(table[i]);
        if (table[i].handle.load(std::memory_order_relaxed) == XR_NULL_HANDLE && index == used) index = i;
    }
    if (index >= N) {
        ++r.untracked;
        return nullptr;
    }
    fill(table[index]);
    table[index].handle.store(handle, std::memory_order_release);
    if (index == used) count.store(used + 1, std::memory_order_release);
    return &table[index];
}

void resetAction(ActionSlot& slot) {
    slot.handle.store(XR_NULL_HANDLE, std::memory_order_release);
    slot.set = XR_NULL_HANDLE;
    slot.name[0] = '\0';
    slot.subactionCount = 0;
    for (auto& last : slot.last) last.store(0, std::memory_order_relaxed);
    for (auto& change : slot.lastChange) change.store(0, std::memory_order_relaxed);
}

// Frees a space's slot. The generation moves on first, so a late locate
// taken for it is never made: the caller holds lateLock and setupLock.
void resetSpace(SpaceSlot& slot) {
    slot.generation.fetch_add(1, std::memory_order_relaxed);
    slot.handle.store(XR_NULL_HANDLE, std::memory_order_release);
    slot.session = XR_NULL_HANDLE;
    slot.action = XR_NULL_HANDLE;
    slot.subaction = XR_NULL_PATH;
    slot.description = SpaceDescription{};
    slot.hand.store(-1, std::memory_order_relaxed);
    slot.kind.store(0, std::memory_order_relaxed);
    slot.baseId.store(kBaseUnassigned, std::memory_order_relaxed);
}

ActionSlot* findAction(XrAction action) {
    Recording& r = recording();
    return findSlot(r.actionTable, r.actionCount, action);
}

SpaceSlot* findSpace(XrSpace space) {
    Recording& r = recording();
    return findSlot(r.spaceTable, r.spaceCount, space);
}

// Removes the action's bindings and frees its slot. Under setupLock.
void forgetAction(Recording& r, ActionSlot& slot) {
    const XrAction action = slot.handle.load(std::memory_order_relaxed);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < r.bindingCount; ++i) {
        if (r.bindings[i].action != action) r.bindings[kept++] = r.bindings[i];
    }
    r.bindingCount = kept;
    resetAction(slot);
}

// The spaces `goes` picks are about to be destroyed: their late locates are
// called off before the runtime sees the destroy, and their slots freed.
template <typename Picks>
void forgetSpaces(Recording& r, Picks goes) {
    std::lock_guard<std::mutex> late(r.lateLock);
    std::lock_guard<std::mutex> setup(r.setupLock);
    const uint32_t used = r.spaceCount.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < used; ++i) {
        SpaceSlot& slot = r.spaceTable[i];
        if (slot.handle.load(std::memory_order_relaxed) != XR_NULL_HANDLE && goes(slot)) resetSpace(slot);
    }
}

// Everything the instance made goes with it.
void clearTables(Recording& r) {
    forgetSpaces(r, [](const SpaceSlot&) { return true; });
    std::lock_guard<std::mutex> setup(r.setupLock);
    for (ActionSlot& slot : r.actionTable) resetAction(slot);
    r.actionCount.store(0, std::memory_order_release);
    r.spaceCount.store(0, std::memory_order_release);
    r.bindingCount = 0;
    r.handPaths[0] = r.handPaths[1] = XR_NULL_PATH;
    r.currentProfile[0] = r.currentProfile[1] = XR_NULL_PATH;
}

// The id of a space in the header's base spaces: found among those of the
// same description, else added. Under setupLock.
int16_t assignBaseId(Recording& r, const SpaceDescription& description) {
    for (uint32_t i = 0; i < r.baseSpaceCount; ++i) {
        if (sameDescription(r.baseSpaces[i], description)) return static_cast<int16_t>(i);
    }
    if (r.baseSpaceCount >= kMaxBaseSpaces) {
        ++r.untracked;
        return kBaseUntracked;
    }
    r.baseSpaces[r.baseSpaceCount] = description;
    return static_cast<int16_t>(r.baseSpaceCount++);
}

// The base space of a locate, as a record names it: its slot (one is made
// for a space the layer did not see made) and its id in the header, given
// at its first use. Only a space's first use takes the lock.
SpaceRef baseOf(XrSpace space, int16_t* baseId) {
    Recording& r = recording();
    SpaceSlot* slot = findSpace(space);
    int16_t id = slot != nullptr ? slot->baseId.load(std::memory_order_relaxed) : kBaseUnassigned;
    if (id == kBaseUnassigned && space != XR_NULL_HANDLE) {
        std::lock_guard<std::mutex> lock(r.setupLock);
        if (slot == nullptr) {
            slot = addSlot(r, r.spaceTable, r.spaceCount, space, resetSpace, [](SpaceSlot&) {});
        }
        if (slot != nullptr) {
            id = slot->baseId.load(std::memory_order_relaxed);
            if (id == kBaseUnassigned) id = assignBaseId(r, slot->description);
            slot->baseId.store(id, std::memory_order_relaxed);
        }
    }
    *baseId = slot != nullptr ? id : kBaseUntracked;
    if (slot == nullptr) return SpaceRef{space, 0, 0};
    return SpaceRef{space, slot->generation.load(std::memory_order_relaxed),
                    static_cast<uint16_t>(slot - r.spaceTable)};
}

// Which hand and which of its poses an action space follows: its subaction
// path names the hand when it has one; otherwise the action's bindings do,
// those of the hand's current interaction profile first. Under setupLock.
void resolveSpace(SpaceSlot& space) {
    Recording& r = recording();
    if (space.description.origin != SpaceOrigin::action) return;
    const int fixedHand = handOfPath(space.subaction);
    int hand = -2, kind = -2;
    for (int pass = 0; pass < 2 && hand == -2; ++pass) {
        for (uint32_t i = 0; i < r.bindingCount; ++i) {
            const Binding& b = r.bindings[i];
            if (b.action != space.action || b.hand < 0) continue;
            if (fixedHand >= 0 && b.hand != fixedHand) continue;
            if (pass == 0 && (r.currentProfile[b.hand] == XR_NULL_PATH || b.profile != r.currentProfile[b.hand])) {
                continue;
            }
            hand = hand == -2 || hand == b.hand ? b.hand : -1;
            kind = kind == -2 || kind == static_cast<int>(b.kind) ? static_cast<int>(b.kind)
                                                                  : static_cast<int>(SpaceKind::other);
        }
    }
    if (fixedHand >= 0) hand = fixedHand;
    if (kind < 0) kind = static_cast<int>(SpaceKind::other);
    space.hand.store(static_cast<int8_t>(hand < 0 ? -1 : hand), std::memory_order_relaxed);
    space.kind.store(static_cast<uint8_t>(kind), std::memory_order_relaxed);
}

void resolveSpaces() {
    Recording& r = recording();
    const uint32_t used = r.spaceCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < used; ++i) {
        if (r.spaceTable[i].handle.load(std::memory_order_relaxed) != XR_NULL_HANDLE) resolveSpace(r.spaceTable[i]);
    }
}

// ---- instance and system

XRAPI_ATTR XrResult XRAPI_CALL hook_xrDestroyInstance(XrInstance instance) {
    Recording& r = recording();
    const PFN_xrDestroyInstance next = g_next.xrDestroyInstance;
    const bool ours = instance == g_next.instance;
    if (ours) {
        // Written out while the runtime can still answer the late locates
        // and the clock; nothing of the instance is used after.
        if (r.active.load()) finishOutput(r, false, true);
        clearTables(r);
        r.downstream = Downstream{};
    }
    const XrResult result = next(instance);
    if (ours) g_next.instance = XR_NULL_HANDLE;
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrGetSystem(XrInstance instance, const XrSystemGetInfo* getInfo,
                                                XrSystemId* systemId) {
    const XrResult result = g_next.xrGetSystem(instance, getInfo, systemId);
    Recording& r = recording();
    // The system's properties are queried here by the layer itself, since the application may
    // never ask for them. If that query fails, the header keeps what it had.
    if (result != XR_SUCCESS || instance != g_next.instance || !r.active.load()) return result;
    XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
    if (XR_SUCCEEDED(g_next.xrGetSystemProperties(instance, *systemId, &properties))) {
        std::lock_guard<std::mutex> lock(r.setupLock);
        copyText(r.header.system, sizeof r.header.system, properties.systemName);
        r.header.vendorId = properties.vendorId;
        r.header.systemId = properties.systemId;
        r.header.orientationTracking = properties.trackingProperties.orientationTracking == XR_TRUE;
        r.header.positionTracking = properties.trackingProperties.positionTracking == XR_TRUE;
        r.header.haveSystem = true;
    }
    return result;
}

// ---- events

void recordProfiles(XrSession session) {
    Recording& r = recording();
    std::lock_guard<std::mutex> lock(r.setupLock);
    // The event says that something changed but not for which hand, so both are asked and
    // unchanged ones skipped. A hand that lost its profile does count as changed, and its record
    // has an empty text.
    for (uint8_t hand = 0; hand < 2; ++hand) {
        XrInteractionProfileState state{XR_TYPE_INTERACTION_PROFILE_STATE};
        if (XR_FAILED(g_next.xrGetCurrentInteractionProfile(session, r.handPaths[hand], &state))) continue;
        if (state.interactionProfile == r.currentProfile[hand]) continue;
        r.currentProfile[hand] = state.interactionProfile;
        ProfileRecord record{.frame = r.lastWaited.load(), .hand = hand, .profile = {}};
        pathText(state.interactionProfile, record.profile);
        r.profiles.push(record);
    }
    // Spaces made earlier would otherwise keep the hand and pose of the former profile's bindings.
    resolveSpaces();
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrPollEvent(XrInstance instance, XrEventDataBuffer* eventData) {
    const XrResult result = g_next.xrPollEvent(instance, eventData);
    Recording& r = recording();
    // XR_EVENT_UNAVAILABLE also counts as success but brings no event, so the test is for
    // XR_SUCCESS itself and not for the absence of failure.
    if (result != XR_SUCCESS || instance != g_next.instance || !r.active.load()) return result;
    if (eventData->type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
        // Event structures all start with the same type and next fields, so the buffer may be read
        // as the structure its type names.
        const auto* changed = reinterpret_cast<const XrEventDataSessionStateChanged*>(eventData);
        r.states.push({.frame = r.lastWaited.load(), .time = changed->time, .state = changed->state});
    } else if (eventData->type == XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED) {
        recordProfiles(reinterpret_cast<const XrEventDataInteractionProfileChanged*>(eventData)->session);
    }
    return result;
}

// ---- session and frames

// Frames waited and not ended go out as such: all of them, or those before
// `before` (which can no longer be ended). Under frameLock.
void giveUpFrames(Recording& r, int64_t before) {
    for (auto& pending : r.pending) {
        if (!pending.used || pending.record.frame >= before) continue;
        r.frames.push(pending.record);
        pending.used = false;
    }
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                                    XrSession* session) {
    const XrResult result = g_next.xrCreateSession(instance, createInfo, session);
    Recording& r = recording();
    if (XR_SUCCEEDED(result) && instance == g_next.instance) {
        {
            std::lock_guard<std::mutex> lock(r.setupLock);
            r.currentProfile[0] = r.currentProfile[1] = XR_NULL_PATH;
        }
        // A session counts its frames from 0, as runtimes do.
        std::lock_guard<std::mutex> lock(r.frameLock);
        giveUpFrames(r, INT64_MAX);
        r.lastWaited.store(kNoFrame);
        r.begun = kNoFrame;
    }
    return result;
}

// Late locates due by now are made before a destroy calls off those of its
// spaces, whatever the writer's pace.
void settleLateLocates(Recording& r) {
    if (r.prediction && r.active.load()) makeDueLateLocates(r);
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrDestroySession(XrSession session) {
    Recording& r = recording();
    settleLateLocates(r);
    // Its spaces go with it, and so (the layer cannot tell whose they are)
    // do the spaces it did not see made.
    forgetSpaces(r, [session](const SpaceSlot& slot) {
        return slot.session == session || slot.description.origin == SpaceOrigin::other;
    });
    {
        std::lock_guard<std::mutex> late(r.lateLock);
        r.sessionEpoch.fetch_add(1, std::memory_order_relaxed);
    }
    const XrResult result = g_next.xrDestroySession(session);
    if (XR_SUCCEEDED(result)) {
        std::lock_guard<std::mutex> lock(r.frameLock);
        giveUpFrames(r, INT64_MAX);
    }
    return result;
}

// A session's frames stop here, and with them its present: the late
// locates due are made while it still runs.
XRAPI_ATTR XrResult XRAPI_CALL hook_xrEndSession(XrSession session) {
    settleLateLocates(recording());
    return g_next.xrEndSession(session);
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrWaitFrame(XrSession session, const XrFrameWaitInfo* frameWaitInfo,
                                                XrFrameState* frameState) {
    const int64_t called = hostClockNs();
    const XrResult result = g_next.xrWaitFrame(session, frameWaitInfo, frameState);
    const int64_t returned = hostClockNs();
    Recording& r = recording();
    if (XR_FAILED(result) || !r.active.load(std::memory_order_relaxed)) return result;
    r.frameClock.store(frameState->predictedDisplayTime - frameState->predictedDisplayPeriod,
                       std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(r.frameLock);
    const int64_t frame = r.lastWaited.load(std::memory_order_relaxed) + 1;
    auto& pending = r.pending[frame % kPendingFrames];
    if (pending.used) r.frames.push(pending.record);  // waited long ago and never begun
    pending.used = true;
    pending.waitReturnNs = returned;
    pending.record = FrameRecord{.frame = frame,
                                 .displayTime = frameState->predictedDisplayTime,
                                 .displayPeriod = frameState->predictedDisplayPeriod,
                                 .waitBlockedNs = returned - called,
                                 .appFrameNs = -1,
                                 .waitResult = result,
                                 .endResult = 1,
                                 .layers = -1,
                                 .shouldRender = static_cast<uint8_t>(frameState->shouldRender == XR_TRUE),
                                 .ended = 0};
    r.lastWaited.store(frame, std::memory_order_relaxed);
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrBeginFrame(XrSession session, const XrFrameBeginInfo* frameBeginInfo) {
    const XrResult result = g_next.xrBeginFrame(session, frameBeginInfo);
    Recording& r = recording();
    if (XR_SUCCEEDED(result)) {
        std::lock_guard<std::mutex> lock(r.frameLock);
        r.begun = r.lastWaited.load(std::memory_order_relaxed);
        // An earlier frame still open was discarded by this begin.
        giveUpFrames(r, r.begun);
    }
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo) {
    const int64_t called = hostClockNs();
    const XrResult result = g_next.xrEndFrame(session, frameEndInfo);
    Recording& r = recording();
    if (!r.active.load(std::memory_order_relaxed)) return result;
    std::lock_guard<std::mutex> lock(r.frameLock);
    if (r.begun == kNoFrame) return result;
    auto& pending = r.pending[r.begun % kPendingFrames];
    if (pending.used && pending.record.frame == r.begun) {
        pending.record.appFrameNs = called - pending.waitReturnNs;
        pending.record.endResult = result;
        pending.record.layers = frameEndInfo != nullptr ? static_cast<int32_t>(frameEndInfo->layerCount) : 0;
        pending.record.ended = XR_SUCCEEDED(result) ? 1 : 0;
        if (XR_SUCCEEDED(result)) {
            r.frames.push(pending.record);
            pending.used = false;
        }
    }
    return result;
}

// ---- actions and spaces

XRAPI_ATTR XrResult XRAPI_CALL hook_xrCreateAction(XrActionSet actionSet, const XrActionCreateInfo* createInfo,
                                                   XrAction* action) {
    const XrResult result = g_next.xrCreateAction(actionSet, createInfo, action);
    Recording& r = recording();
    if (XR_FAILED(result) || !r.active.load()) return result;
    std::lock_guard<std::mutex> lock(r.setupLock);
    addSlot(r, r.actionTable, r.actionCount, *action, resetAction, [actionSet, createInfo](ActionSlot& slot) {
        slot.set = actionSet;
        slot.type = createInfo->actionType;
        copyText(slot.name, sizeof slot.name, createInfo->actionName);
        slot.subactionCount =
            createInfo->countSubactionPaths < kMaxSubactions ? createInfo->countSubactionPaths : kMaxSubactions;
        for (uint32_t i = 0; i < slot.subactionCount; ++i) {
            slot.subactions[i] = createInfo->subactionPaths[i];
            char text[XR_MAX_PATH_LENGTH];
            pathText(slot.subactions[i], text);
            copyText(slot.subactionNames[i], kNameBytes, text);
        }
    });
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrDestroyAction(XrAction action) {
    const XrResult result = g_next.xrDestroyAction(action);
    Recording& r = recording();
    if (XR_SUCCEEDED(result)) {
        std::lock_guard<std::mutex> lock(r.setupLock);
        if (ActionSlot* slot = findAction(action)) forgetAction(r, *slot);
    }
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrDestroyActionSet(XrActionSet actionSet) {
    const XrResult result = g_next.xrDestroyActionSet(actionSet);
    Recording& r = recording();
    if (XR_SUCCEEDED(result)) {
        std::lock_guard<std::mutex> lock(r.setupLock);
        const uint32_t used = r.actionCount.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < used; ++i) {
            ActionSlot& slot = r.actionTable[i];
            if (slot.handle.load(std::memory_order_relaxed) != XR_NULL_HANDLE && slot.set == actionSet) {
                forgetAction(r, slot);
            }
        }
    }
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrSuggestInteractionProfileBindings(
    XrInstance instance, const XrInteractionProfileSuggestedBinding* suggestedBindings) {
    const XrResult result = g_next.xrSuggestInteractionProfileBindings(instance, suggestedBindings);
    Recording& r = recording();
    // A refused suggestion leaves the profile's earlier bindings in force, so the table must not
    // change either.
    if (XR_FAILED(result) || instance != g_next.instance || !r.active.load()) return result;
    std::lock_guard<std::mutex> lock(r.setupLock);
    // A new suggestion for a profile replaces the last one.
    uint32_t kept = 0;
    // Closes the gaps in place: `kept` never passes `i`, so no unread entry is overwritten. For
    // profiles A, B, A, C and a new suggestion for A, B moves to 0, C to 1 and the new entries
    // start at 2.
    for (uint32_t i = 0; i < r.bindingCount; ++i) {
        if (r.bindings[i].profile != suggestedBindings->interactionProfile) r.bindings[kept++] = r.bindings[i];
    }
    r.bindingCount = kept;
    for (uint32_t i = 0; i < suggestedBindings->countSuggestedBindings; ++i) {
        const XrActionSuggestedBinding& suggested = suggestedBindings->suggestedBindings[i];
        char text[XR_MAX_PATH_LENGTH];
        if (!pathText(suggested.binding, text)) continue;
        if (r.bindingCount >= kMaxBindings) {
            ++r.untracked;
            continue;
        }
        // The closing slash in the prefixes makes the hand a whole path component. Bindings
        // elsewhere keep -1, and resolveSpace ignores them.
        int8_t hand = -1;
        if (startsWith(text, "/user/hand/left/")) hand = 0;
        if (startsWith(text, "/user/hand/right/")) hand = 1;
        SpaceKind kind = SpaceKind::other;
        // The text may go on after the match: "/user/hand/left/input/grip/pose" is a grip, and so
        // is any component that merely begins with "grip". The same holds for aim.
        if (std::strstr(text, "/input/grip") != nullptr) kind = SpaceKind::grip;
        if (std::strstr(text, "/input/aim") != nullptr) kind = SpaceKind::aim;
        r.bindings[r.bindingCount++] = {suggested.action, suggestedBindings->interactionProfile, hand, kind};
    }
    // Bindings may arrive after spaces were made for their actions, so the existing spaces are
    // labelled again.
    resolveSpaces();
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrCreateReferenceSpace(XrSession session,
                                                           const XrReferenceSpaceCreateInfo* createInfo,
                                                           XrSpace* space) {
    const XrResult result = g_next.xrCreateReferenceSpace(session, createInfo, space);
    Recording& r = recording();
    if (XR_FAILED(result) || !r.active.load()) return result;
    std::lock_guard<std::mutex> late(r.lateLock);  // a stale slot of the same handle is retired
    std::lock_guard<std::mutex> lock(r.setupLock);
    addSlot(r, r.spaceTable, r.spaceCount, *space, resetSpace, [session, createInfo](SpaceSlot& slot) {
        slot.session = session;
        slot.description.origin = SpaceOrigin::reference;
        slot.description.referenceType = createInfo->referenceSpaceType;
        slot.description.pose = createInfo->poseInReferenceSpace;
    });
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrCreateActionSpace(XrSession session, const XrActionSpaceCreateInfo* createInfo,
                                                        XrSpace* space) {
    const XrResult result = g_next.xrCreateActionSpace(session, createInfo, space);
    Recording& r = recording();
    if (XR_FAILED(result) || !r.active.load()) return result;
    std::lock_guard<std::mutex> late(r.lateLock);  // a stale slot of the same handle is retired
    std::lock_guard<std::mutex> lock(r.setupLock);
    const ActionSlot* action = findAction(createInfo->action);
    addSlot(r, r.spaceTable, r.spaceCount, *space, resetSpace, [session, createInfo, action](SpaceSlot& slot) {
        slot.session = session;
        slot.action = createInfo->action;
        slot.subaction = createInfo->subactionPath;
        SpaceDescription& d = slot.description;
        d.origin = SpaceOrigin::action;
        d.pose = createInfo->poseInActionSpace;
        if (action != nullptr) copyText(d.action, sizeof d.action, action->name);
        char text[XR_MAX_PATH_LENGTH];
        pathText(createInfo->subactionPath, text);
        copyText(d.subaction, sizeof d.subaction, text);
        resolveSpace(slot);
    });
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrDestroySpace(XrSpace space) {
    Recording& r = recording();
    settleLateLocates(r);
    forgetSpaces(r, [space](const SpaceSlot& slot) { return slot.handle.load() == space; });
    return g_next.xrDestroySpace(space);
}

const XrSpaceVelocity* chainedVelocity(const XrSpaceLocation* location) {
    for (auto* next = static_cast<const XrBaseOutStructure*>(location->next); next != nullptr; next = next->next) {
        if (next->type == XR_TYPE_SPACE_VELOCITY) return reinterpret_cast<const XrSpaceVelocity*>(next);
    }
    return nullptr;
}

void copyPose(const XrPosef& pose, float (&position)[3], float (&orientation)[4]) {
    position[0] = pose.position.x;
    position[1] = pose.position.y;
    position[2] = pose.position.z;
    orientation[0] = pose.orientation.x;
    orientation[1] = pose.orientation.y;
    orientation[2] = pose.orientation.z;
    orientation[3] = pose.orientation.w;
}

void copyVector(const XrVector3f& v, float (&to)[3]) {
    to[0] = v.x;
    to[1] = v.y;
    to[2] = v.z;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time,
                                                  XrSpaceLocation* location) {
    Recording& r = recording();
    if (!r.active.load(std::memory_order_relaxed)) return g_next.xrLocateSpace(space, baseSpace, time, location);
    const int64_t called = hostClockNs();
    const XrResult result = g_next.xrLocateSpace(space, baseSpace, time, location);
    SpaceSlot* slot = findSpace(space);
    if (slot == nullptr) return result;
    const int8_t hand = slot->hand.load(std::memory_order_relaxed);
    if (hand < 0) return result;
    PoseRecord record{};
    record.frame = r.lastWaited.load(std::memory_order_relaxed);
    record.time = time;
    record.callNs = called;
    record.space =
        SpaceRef{space, slot->generation.load(std::memory_order_relaxed), static_cast<uint16_t>(slot - r.spaceTable)};
    record.base = baseOf(baseSpace, &record.baseId);
    record.result = result;
    record.hand = static_cast<uint8_t>(hand);
    record.kind = static_cast<SpaceKind>(slot->kind.load(std::memory_order_relaxed));
    if (XR_SUCCEEDED(result)) {
        record.flags = location->locationFlags;
        copyPose(location->pose, record.position, record.orientation);
        if (const XrSpaceVelocity* velocity = chainedVelocity(location)) {
            record.hasVelocity = 1;
            record.velocityFlags = velocity->velocityFlags;
            copyVector(velocity->linearVelocity, record.linear);
            copyVector(velocity->angularVelocity, record.angular);
        }
    }
    r.poses.push(record);
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrLocateViews(XrSession session, const XrViewLocateInfo* viewLocateInfo,
                                                  XrViewState* viewState, uint32_t viewCapacityInput,
                                                  uint32_t* viewCountOutput, XrView* views) {
    Recording& r = recording();
    if (!r.active.load(std::memory_order_relaxed)) {
        return g_next.xrLocateViews(session, viewLocateInfo, viewState, viewCapacityInput, viewCountOutput, views);
    }
    const int64_t called = hostClockNs();
    const XrResult result =
        g_next.xrLocateViews(session, viewLocateInfo, viewState, viewCapacityInput, viewCountOutput, views);
    // The count query of the two-call idiom locates nothing.
    if ((XR_SUCCEEDED(result) && viewCapacityInput == 0) || viewLocateInfo == nullptr) return result;
    ViewRecord record{};
    record.frame = r.lastWaited.load(std::memory_order_relaxed);
    record.time = viewLocateInfo->displayTime;
    record.callNs = called;
    record.session = session;
    record.sessionEpoch = r.sessionEpoch.load(std::memory_order_relaxed);
    record.base = baseOf(viewLocateInfo->space, &record.baseId);
    record.configuration = viewLocateInfo->viewConfigurationType;
    record.result = result;
    if (XR_SUCCEEDED(result)) {
        record.flags = viewState->viewStateFlags;
        uint32_t count = *viewCountOutput < viewCapacityInput ? *viewCountOutput : viewCapacityInput;
        record.count = count < kMaxViews ? count : kMaxViews;
        for (uint32_t i = 0; i < record.count; ++i) {
            ViewPose& v = record.views[i];
            copyPose(views[i].pose, v.position, v.orientation);
            const XrFovf& fov = views[i].fov;
            v.fov[0] = fov.angleLeft;
            v.fov[1] = fov.angleRight;
            v.fov[2] = fov.angleUp;
            v.fov[3] = fov.angleDown;
        }
    }
    r.views.push(record);
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrGetActionStateBoolean(XrSession session, const XrActionStateGetInfo* getInfo,
                                                            XrActionStateBoolean* state) {
    const XrResult result = g_next.xrGetActionStateBoolean(session, getInfo, state);
    Recording& r = recording();
    if (result != XR_SUCCESS || !r.active.load(std::memory_order_relaxed)) return result;
    ActionSlot* slot = findAction(getInfo->action);
    if (slot == nullptr) return result;
    uint8_t subaction = 0;
    for (uint32_t i = 0; i < slot->subactionCount; ++i) {
        if (slot->subactions[i] == getInfo->subactionPath) subaction = static_cast<uint8_t>(i + 1);
    }
    const uint8_t answer = static_cast<uint8_t>(1 | (state->isActive ? 2 : 0) | (state->currentState ? 4 : 0));
    const uint8_t before = slot->last[subaction].exchange(answer, std::memory_order_relaxed);
    // A change repeats in every answer until the next sync; it counts once.
    const XrTime lastChange = slot->lastChange[subaction].exchange(state->lastChangeTime, std::memory_order_relaxed);
    if (before == answer && (!state->changedSinceLastSync || lastChange == state->lastChangeTime)) return result;
    ActionRecord record{.frame = r.lastWaited.load(std::memory_order_relaxed),
                        .lastChangeTime = state->lastChangeTime,
                        .action = {},
                        .subaction = {},
                        .isActive = static_cast<uint8_t>(state->isActive == XR_TRUE),
                        .state = static_cast<uint8_t>(state->currentState == XR_TRUE),
                        .changed = static_cast<uint8_t>(state->changedSinceLastSync == XR_TRUE)};
    copyText(record.action, sizeof record.action, slot->name);
    if (subaction > 0) copyText(record.subaction, sizeof record.subaction, slot->subactionNames[subaction - 1]);
    r.actions.push(record);
    return result;
}

// ---- the loader's entry points

XRAPI_ATTR XrResult XRAPI_CALL layerGetInstanceProcAddr(XrInstance instance, const char* name,
                                                        PFN_xrVoidFunction* function) {
#define QMX_HOOK(fn)                                                  \
    if (std::strcmp(name, #fn) == 0) {                                \
        *function = reinterpret_cast<PFN_xrVoidFunction>(&hook_##fn); \
        return XR_SUCCESS;                                            \
    }
    if (instance != XR_NULL_HANDLE && instance == g_next.instance && name != nullptr && function != nullptr) {
        QMX_HOOKED_FUNCTIONS(QMX_HOOK)
        // The clock extension the layer enabled for itself stays the
        // application's to ask for: to it, the extension is not there.
        const Downstream& d = recording().downstream;
        if (d.clockByRecorder && isClockFunction(d.clock, name)) {
            *function = nullptr;
            return XR_ERROR_FUNCTION_UNSUPPORTED;
        }
    }
#undef QMX_HOOK
    if (g_next.getInstanceProcAddr == nullptr) return XR_ERROR_HANDLE_INVALID;
    return g_next.getInstanceProcAddr(instance, name, function);
}

void fillHeader(Recording& r, const XrInstanceCreateInfo* info) {
    Header& h = r.header;
    copyText(h.application, sizeof h.application, info->applicationInfo.applicationName);
    h.applicationVersion = info->applicationInfo.applicationVersion;
    copyText(h.engine, sizeof h.engine, info->applicationInfo.engineName);
    h.engineVersion = info->applicationInfo.engineVersion;
    h.apiVersion = info->applicationInfo.apiVersion;
    XrInstanceProperties properties{XR_TYPE_INSTANCE_PROPERTIES};
    if (XR_SUCCEEDED(g_next.xrGetInstanceProperties(g_next.instance, &properties))) {
        copyText(h.runtime, sizeof h.runtime, properties.runtimeName);
        h.runtimeVersion = properties.runtimeVersion;
    }
    h.startedUnixS =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The API layers around the recorder. Those after it are the loader's chain
// below this layer. Those before it the chain does not show: the loader
// orders the explicit layers as XR_ENABLE_API_LAYERS and then the
// application's list name them (each once), so those named before this one
// are above it. (Implicit layers, which come first of all, cannot be seen.)
void fillLayers(Header& h, const XrInstanceCreateInfo* info, const XrApiLayerNextInfo* below) {
    for (; below != nullptr && h.layersAfterCount < kMaxLayers; below = below->next) {
        copyText(h.layersAfter[h.layersAfterCount++], XR_MAX_API_LAYER_NAME_SIZE, below->layerName);
    }
#if defined(_WIN32)
    const char separator = ';';
#else
    const char separator = ':';
#endif
    std::vector<std::string> named;
    if (const char* enabled = std::getenv("XR_ENABLE_API_LAYERS"); enabled != nullptr) {
        std::string list = enabled;
        for (size_t at = 0; at <= list.size();) {
            const size_t end = std::min(list.find(separator, at), list.size());
            if (end > at) named.push_back(list.substr(at, end - at));
            at = end + 1;
        }
    }
    for (uint32_t i = 0; i < info->enabledApiLayerCount; ++i) named.emplace_back(info->enabledApiLayerNames[i]);
    std::vector<std::string> before;
    for (const std::string& name : named) {
        if (name == kLayerName) break;
        bool seen = false;
        for (const std::string& b : before) seen = seen || b == name;
        if (!seen && before.size() < kMaxLayers) before.push_back(name);
    }
    for (const std::string& name : before) {
        copyText(h.layersBefore[h.layersBeforeCount++], XR_MAX_API_LAYER_NAME_SIZE, name.c_str());
    }
}

// Whether the runtime offers `extension`. It is asked through the loader's
// own link to it, the last of the chain below this layer: the layers in
// between need not answer a query before an instance exists (the core
// validation layer does not).
bool runtimeOffers(const XrApiLayerNextInfo* below, const char* extension) {
    if (below == nullptr) return false;
    while (below->next != nullptr) below = below->next;
    PFN_xrEnumerateInstanceExtensionProperties enumerate = nullptr;
    if (XR_FAILED(below->nextGetInstanceProcAddr(XR_NULL_HANDLE, "xrEnumerateInstanceExtensionProperties",
                                                 reinterpret_cast<PFN_xrVoidFunction*>(&enumerate))) ||
        enumerate == nullptr) {
        return false;
    }
    uint32_t count = 0;
    if (XR_FAILED(enumerate(nullptr, 0, &count, nullptr))) return false;
    std::vector<XrExtensionProperties> properties(count, {XR_TYPE_EXTENSION_PROPERTIES});
    if (XR_FAILED(enumerate(nullptr, count, &count, properties.data()))) return false;
    for (uint32_t i = 0; i < count && i < properties.size(); ++i) {
        if (std::strcmp(properties[i].extensionName, extension) == 0) return true;
    }
    return false;
}

// The clock of the call times: the conversion extension of this platform
// when the application enabled it, else when the runtime offers it (then
// the layer enables it below itself).
Downstream chooseClock(const XrInstanceCreateInfo* info, const XrApiLayerNextInfo* below) {
    Downstream d;
    const ClockKind kind = hostClockKind();
    const char* extension = clockExtension(kind);
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
        if (std::strcmp(info->enabledExtensionNames[i], extension) == 0) {
            d.clock = kind;
            return d;
        }
    }
    if (runtimeOffers(below, extension)) {
        d.clock = kind;
        d.clockByRecorder = true;
    }
    return d;
}

bool loadNext(XrInstance instance, PFN_xrGetInstanceProcAddr gipa) {
    // Drops the pointers of a former instance first, so none of them can survive a failed lookup.
    g_next = Next{};
    g_next.instance = instance;
    g_next.getInstanceProcAddr = gipa;
    bool complete = true;
// A failed lookup doesn't stop the others. The pointer is set to null because a failing call may
// leave anything in it, and one missing function makes the whole result false.
#define QMX_LOAD(name)                                                                           \
    if (XR_FAILED(gipa(instance, #name, reinterpret_cast<PFN_xrVoidFunction*>(&g_next.name)))) { \
        g_next.name = nullptr;                                                                   \
        complete = false;                                                                        \
    }
    QMX_NEXT_FUNCTIONS(QMX_LOAD)
#undef QMX_LOAD
    return complete;
}

// The instance below this layer: the application's create info, with the
// clock's extension added when the layer enables it itself. Should the
// runtime refuse it after all, the application's own info is tried.
XrResult createBelow(const XrInstanceCreateInfo* info, XrApiLayerCreateInfo* layerInfo,
                     PFN_xrCreateApiLayerInstance create, Downstream& clock, XrInstance* instance) {
    if (!clock.clockByRecorder) return create(info, layerInfo, instance);
    std::vector<const char*> extensions(info->enabledExtensionNames,
                                        info->enabledExtensionNames + info->enabledExtensionCount);
    extensions.push_back(clockExtension(clock.clock));
    XrInstanceCreateInfo withClock = *info;
    withClock.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    withClock.enabledExtensionNames = extensions.data();
    const XrResult result = create(&withClock, layerInfo, instance);
    if (result != XR_ERROR_EXTENSION_NOT_PRESENT) return result;
    clock = Downstream{};
    return create(info, layerInfo, instance);
}

// A new recording starts from nothing of the last one.
void startRecording(Recording& r, XrInstance instance, const Downstream& clock) {
    clearTables(r);
    {
        std::lock_guard<std::mutex> lock(r.setupLock);
        r.header = Header{};
        r.baseSpaceCount = 0;
        r.untracked = 0;
    }
    Downstream& d = r.downstream;
    d = clock;
    d.instance = instance;
    d.locateSpace = g_next.xrLocateSpace;
    d.locateViews = g_next.xrLocateViews;
    if (d.clock != ClockKind::none &&
        XR_FAILED(g_next.getInstanceProcAddr(instance, clockConversionFunction(d.clock), &d.convert))) {
        d.convert = nullptr;
    }
    if (d.convert == nullptr) d.clock = ClockKind::none;
    // The hand paths, for telling which hand a subaction path or binding names.
    g_next.xrStringToPath(instance, "/user/hand/left", &r.handPaths[0]);
    g_next.xrStringToPath(instance, "/user/hand/right", &r.handPaths[1]);
}

XRAPI_ATTR XrResult XRAPI_CALL layerCreateApiLayerInstance(const XrInstanceCreateInfo* info,
                                                           const XrApiLayerCreateInfo* layerInfo,
                                                           XrInstance* instance) {
    if (info == nullptr || layerInfo == nullptr || layerInfo->nextInfo == nullptr ||
        std::strcmp(layerInfo->nextInfo->layerName, kLayerName) != 0) {
        return XR_ERROR_INITIALIZATION_FAILED;
    }
    // The next layer gets the chain without this layer's link.
    XrApiLayerCreateInfo nextLayerInfo = *layerInfo;
    nextLayerInfo.nextInfo = layerInfo->nextInfo->next;
    const PFN_xrGetInstanceProcAddr nextGipa = layerInfo->nextInfo->nextGetInstanceProcAddr;
    const PFN_xrCreateApiLayerInstance nextCreate = layerInfo->nextInfo->nextCreateApiLayerInstance;
    if (g_next.instance != XR_NULL_HANDLE) {
        // One recording per process: a second instance at the same time is
        // passed through (its functions are the next layer's own).
        const XrResult result = nextCreate(info, &nextLayerInfo, instance);
        if (XR_SUCCEEDED(result)) std::fprintf(stderr, "%s: a second instance at once is not recorded\n", kLayerName);
        return result;
    }
    // Nothing of the application's instance changes for a recording that
    // will not be made.
    Downstream clock = outputRequested() ? chooseClock(info, layerInfo->nextInfo) : Downstream{};
    const XrResult result = createBelow(info, &nextLayerInfo, nextCreate, clock, instance);
    if (XR_FAILED(result)) return result;
    Recording& r = recording();
    if (!loadNext(*instance, nextGipa)) {
        std::fprintf(stderr, "%s: the next layer lacks a core function; recording nothing\n", kLayerName);
        g_next.instance = XR_NULL_HANDLE;
        return result;
    }
    startRecording(r, *instance, clock);
    fillHeader(r, info);
    fillLayers(r.header, info, layerInfo->nextInfo->next);
    openOutput(r);  // without it everything is passed on and nothing recorded
    return result;
}

}  // namespace
}  // namespace qmx_recorder

// The loader finds this function by name and calls it before any other in the layer. It receives
// the layer's two entry points here: one creates the instance, the other looks up functions.
QMX_LAYER_EXPORT XRAPI_ATTR XrResult XRAPI_CALL xrNegotiateLoaderApiLayerInterface(
    const XrNegotiateLoaderInfo* loaderInfo, const char* layerName, XrNegotiateApiLayerRequest* layerRequest) {
    using namespace qmx_recorder;
    // Type, version and exact size must all match, because a loader built with another layout
    // would read and write these structures at other offsets.
    if (loaderInfo == nullptr || layerRequest == nullptr ||
        loaderInfo->structType != XR_LOADER_INTERFACE_STRUCT_LOADER_INFO ||
        loaderInfo->structVersion != XR_LOADER_INFO_STRUCT_VERSION ||
        loaderInfo->structSize != sizeof(XrNegotiateLoaderInfo) ||
        layerRequest->structType != XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST ||
        layerRequest->structVersion != XR_API_LAYER_INFO_STRUCT_VERSION ||
        layerRequest->structSize != sizeof(XrNegotiateApiLayerRequest)) {
        return XR_ERROR_INITIALIZATION_FAILED;
    }
    if (layerName == nullptr || std::strcmp(layerName, kLayerName) != 0) return XR_ERROR_INITIALIZATION_FAILED;
    // The loader's range must include the one version this layer speaks: minimum at or below it,
    // maximum at or above it.
    if (loaderInfo->minInterfaceVersion > XR_CURRENT_LOADER_API_LAYER_VERSION ||
        loaderInfo->maxInterfaceVersion < XR_CURRENT_LOADER_API_LAYER_VERSION) {
        return XR_ERROR_INITIALIZATION_FAILED;
    }
    // Written only after all checks have passed, so a refused request comes back unchanged.
    layerRequest->layerInterfaceVersion = XR_CURRENT_LOADER_API_LAYER_VERSION;
    layerRequest->layerApiVersion = XR_CURRENT_API_VERSION;
    layerRequest->getInstanceProcAddr = &layerGetInstanceProcAddr;
    layerRequest->createApiLayerInstance = &layerCreateApiLayerInstance;
    return XR_SUCCESS;
}
