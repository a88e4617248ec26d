// The recording API layer: every call goes on to the next layer or the
// runtime unchanged and its result comes back unchanged; on the way back the
// layer copies what it records into plain records and pushes them into
// rings. Nothing here writes a file or allocates in the per-frame calls.
#include <chrono>
#include <cstdlib>
#include <cstring>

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

// Compared byte for byte with the name the loader passes, both at negotiation and in the instance
// chain, so a changed name must change in the layer's manifest as well.
constexpr const char* kLayerName = "XR_APILAYER_QUANDELMORITEX_recorder";

Recording& recording() {
    static Recording* r = new Recording();  // never freed: the writer may outlive static destruction
    return *r;
}

// The steady clock never steps back, so differences such as waitBlockedNs can't turn negative when
// the system time is set. Its zero point is arbitrary: single values have no date.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
    X(xrCreateAction)                      \
    X(xrSuggestInteractionProfileBindings) \
    X(xrCreateActionSpace)                 \
    X(xrDestroySpace)                      \
    X(xrLocateSpace)                       \
    X(xrWaitFrame)                         \
    X(xrBeginFrame)                        \
    X(xrEndFrame)                          \
    X(xrGetActionStateBoolean)             \
    X(xrGetCurrentInteractionProfile)

// loadNext fills this. `instance` is also the mark of a recorded instance: while it is
// XR_NULL_HANDLE, layerGetInstanceProcAddr hands out no hooks and the next xrCreateInstance may
// take the place.
struct Next {
    XrInstance instance = XR_NULL_HANDLE;
    PFN_xrGetInstanceProcAddr getInstanceProcAddr = nullptr;
// For xrWaitFrame this makes `PFN_xrWaitFrame xrWaitFrame = nullptr;`. A function added to the
// list above is thus declared here and loaded in loadNext without further edits.
#define QMX_DECLARE(name) PFN_##name name = nullptr;
    QMX_NEXT_FUNCTIONS(QMX_DECLARE)
#undef QMX_DECLARE
};
// Hooks read this without a lock. It is written only while an instance is created or destroyed.
Next g_next;

// The functions this layer hands out in place of the next one's.
#define QMX_HOOKED_FUNCTIONS(X)            \
    X(xrDestroyInstance)                   \
    X(xrGetSystem)                         \
    X(xrPollEvent)                         \
    X(xrCreateSession)                     \
    X(xrDestroySession)                    \
    X(xrCreateAction)                      \
    X(xrSuggestInteractionProfileBindings) \
    X(xrCreateActionSpace)                 \
    X(xrDestroySpace)                      \
    X(xrLocateSpace)                       \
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

// The action and space tables grow under setupLock while frame calls read
// them without it: a slot is filled before the count that covers it is
// published (release), and a reader sees only slots its count covers
// (acquire).
template <typename Slot, size_t N, typename Handle>
Slot* findSlot(Slot (&table)[N], const std::atomic<uint32_t>& count, Handle handle) {
    // Pairs with the release store in addSlot: once this load sees a count, the plain fields of
    // each slot below it are visible too. That is why the handles themselves can be read relaxed.
    const uint32_t published = count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < published; ++i) {
        if (table[i].handle.load(std::memory_order_relaxed) == handle) return &table[i];
    }
    return nullptr;
}

// Adds a slot for `handle`, filled by `fill` before it is published; a full
// table counts the handle as untracked. The caller holds setupLock.
template <typename Slot, size_t N, typename Handle, typename Fill>
void addSlot(Recording& r, Slot (&table)[N], std::atomic<uint32_t>& count, Handle handle, Fill fill) {
    // Relaxed is enough because the lock keeps other writers out. Slots are only appended: a
    // destroyed space's slot isn't filled again, so an application that keeps making and
    // destroying spaces uses up the table.
    const uint32_t index = count.load(std::memory_order_relaxed);
    if (index >= N) {
        ++r.untracked;
        return;
    }
    fill(table[index]);
    table[index].handle.store(handle, std::memory_order_relaxed);
    count.store(index + 1, std::memory_order_release);
}

ActionSlot* findAction(XrAction action) {
    Recording& r = recording();
    return findSlot(r.actionTable, r.actionCount, action);
}

SpaceSlot* findSpace(XrSpace space) {
    Recording& r = recording();
    return findSlot(r.spaceTable, r.spaceCount, space);
}

// Which hand and which of its poses an action space follows: its subaction
// path names the hand when it has one; otherwise the action's bindings do,
// those of the hand's current interaction profile first. Under setupLock.
void resolveSpace(SpaceSlot& space) {
    Recording& r = recording();
    const int fixedHand = handOfPath(space.subaction);
    // -2 means no binding has matched yet, -1 that the matching bindings name different hands. The
    // difference matters below: -2 lets the second pass run, -1 ends the search.
    int hand = -2, kind = -2;
    // Pass 0 takes only bindings of the profile the hand uses now. Pass 1 takes those of every
    // profile and runs only if pass 0 found nothing, for example before the first profile event.
    for (int pass = 0; pass < 2 && hand == -2; ++pass) {
        for (uint32_t i = 0; i < r.bindingCount; ++i) {
            const Binding& b = r.bindings[i];
            if (b.action != space.action || b.hand < 0) continue;
            if (fixedHand >= 0 && b.hand != fixedHand) continue;
            // The profile is compared per hand, because the two hands can hold different
            // controllers.
            if (pass == 0 && (r.currentProfile[b.hand] == XR_NULL_PATH || b.profile != r.currentProfile[b.hand])) {
                continue;
            }
            // Once in conflict, the result stays so. An action bound to both grips, in a space
            // without a subaction path, takes the hand from -2 to 0 to -1 while the kind stays
            // grip; one bound to grip and aim of the left hand keeps hand 0 and gets kind `other`.
            hand = hand == -2 || hand == b.hand ? b.hand : -1;
            kind = kind == -2 || kind == static_cast<int>(b.kind) ? static_cast<int>(b.kind)
                                                                  : static_cast<int>(SpaceKind::other);
        }
    }
    // The subaction path decides even when no binding matched; such a space has a hand but the
    // kind `other`.
    if (fixedHand >= 0) hand = fixedHand;
    if (kind < 0) kind = static_cast<int>(SpaceKind::other);
    // hook_xrLocateSpace reads these two without setupLock, so they are atomic. They are stored
    // one after the other, not as a pair.
    space.hand.store(static_cast<int8_t>(hand < 0 ? -1 : hand), std::memory_order_relaxed);
    space.kind.store(static_cast<uint8_t>(kind), std::memory_order_relaxed);
}

// Labels depend on bindings and current profiles, so this must follow each change to either, with
// setupLock still held. Slots of destroyed spaces are passed over.
void resolveSpaces() {
    Recording& r = recording();
    const uint32_t count = r.spaceCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        if (r.spaceTable[i].handle.load(std::memory_order_relaxed) != XR_NULL_HANDLE) resolveSpace(r.spaceTable[i]);
    }
}

// ---- instance and system

XRAPI_ATTR XrResult XRAPI_CALL hook_xrDestroyInstance(XrInstance instance) {
    Recording& r = recording();
    const PFN_xrDestroyInstance next = g_next.xrDestroyInstance;
    const bool ours = instance == g_next.instance;
    const XrResult result = next(instance);
    // A failed destroy leaves the instance alive, so the recording goes on. After a successful one
    // the cleared handle lets a later instance be recorded.
    if (ours && XR_SUCCEEDED(result)) {
        if (r.active.load()) finishOutput(r, false);
        g_next.instance = XR_NULL_HANDLE;
    }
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

void flushPendingFrames(Recording& r) {
    // Takes frameLock itself, so a caller must not hold it. Records go out in slot order, not in
    // frame order: with frames 7 and 8 pending, 8 (slot 0) comes before 7 (slot 7).
    std::lock_guard<std::mutex> lock(r.frameLock);
    for (auto& pending : r.pending) {
        if (pending.used) r.frames.push(pending.record);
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
            // With the former session's profiles kept, recordProfiles would see no change and the
            // new session would lack its profile records.
            r.currentProfile[0] = r.currentProfile[1] = XR_NULL_PATH;
        }
        // A session counts its frames from 0, as runtimes do.
        flushPendingFrames(r);
        // Locked only after the flush, which takes the same lock: a std::mutex must not be locked
        // twice by one thread.
        std::lock_guard<std::mutex> lock(r.frameLock);
        r.lastWaited.store(kNoFrame);
        // Until the new session begins a frame, hook_xrEndFrame finds none to complete.
        r.begun = kNoFrame;
    }
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrDestroySession(XrSession session) {
    const XrResult result = g_next.xrDestroySession(session);
    // Frames that were waited for but not ended are written out now, with `ended` still 0.
    if (XR_SUCCEEDED(result)) flushPendingFrames(recording());
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrWaitFrame(XrSession session, const XrFrameWaitInfo* frameWaitInfo,
                                                XrFrameState* frameState) {
    const int64_t called = steadyNowNs();
    const XrResult result = g_next.xrWaitFrame(session, frameWaitInfo, frameState);
    // Both times are taken right around the call, before frameLock, so the layer's own waiting
    // doesn't count as time blocked in the runtime.
    const int64_t returned = steadyNowNs();
    Recording& r = recording();
    if (XR_FAILED(result) || !r.active.load(std::memory_order_relaxed)) return result;
    // Waiting, beginning and ending may happen on different threads, so pending frames, `begun`
    // and the numbering change only under this lock.
    std::lock_guard<std::mutex> lock(r.frameLock);
    const int64_t frame = r.lastWaited.load(std::memory_order_relaxed) + 1;
    // Eight frames can be open at once. Frame 9 uses slot 1 and keeps it until it ends or frame 17
    // is waited for.
    auto& pending = r.pending[frame % 8];
    if (pending.used) r.frames.push(pending.record);  // waited long ago and never ended
    pending.used = true;
    pending.waitReturnNs = returned;
    // appFrameNs -1 and endResult 1 stand until hook_xrEndFrame replaces them; XR_SUCCESS is 0, so
    // an unended frame doesn't look like a successful one.
    pending.record = FrameRecord{.frame = frame,
                                 .displayTime = frameState->predictedDisplayTime,
                                 .displayPeriod = frameState->predictedDisplayPeriod,
                                 .waitBlockedNs = returned - called,
                                 .appFrameNs = -1,
                                 .waitResult = result,
                                 .endResult = 1,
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
        // Kept apart from lastWaited because a second thread may already have waited for frame 6
        // while frame 5 is still being drawn; the next xrEndFrame must then complete 5.
        r.begun = r.lastWaited.load(std::memory_order_relaxed);
    }
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo) {
    // Taken before the call, so appFrameNs runs from the return of xrWaitFrame to the call of
    // xrEndFrame: a return at 5,000,000 and a call at 13,000,000 give 8,000,000 ns, without the
    // runtime's own time in xrEndFrame.
    const int64_t called = steadyNowNs();
    const XrResult result = g_next.xrEndFrame(session, frameEndInfo);
    Recording& r = recording();
    if (!r.active.load(std::memory_order_relaxed)) return result;
    std::lock_guard<std::mutex> lock(r.frameLock);
    if (r.begun == kNoFrame) return result;
    auto& pending = r.pending[r.begun % 8];
    // The slot may already have been sent, or belong to a frame eight later; the number tells them
    // apart.
    if (pending.used && pending.record.frame == r.begun) {
        pending.record.appFrameNs = called - pending.waitReturnNs;
        pending.record.endResult = result;
        pending.record.ended = XR_SUCCEEDED(result) ? 1 : 0;
        // After a failed end the slot stays in use with the error noted, so another xrEndFrame can
        // still complete it. If none does, a later wait or a flush sends it. Clearing `used` on
        // success keeps a frame from being sent twice.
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
    // addSlot runs the lambda before it returns, so holding the application's createInfo pointer
    // is fine here, though it must not be kept beyond this call.
    addSlot(r, r.actionTable, r.actionCount, *action, [createInfo](ActionSlot& slot) {
        slot.type = createInfo->actionType;
        copyText(slot.name, sizeof slot.name, createInfo->actionName);
        // Subaction paths beyond kMaxSubactions are dropped; queries for them are later recorded
        // as subaction 0.
        slot.subactionCount =
            createInfo->countSubactionPaths < kMaxSubactions ? createInfo->countSubactionPaths : kMaxSubactions;
        for (uint32_t i = 0; i < slot.subactionCount; ++i) {
            slot.subactions[i] = createInfo->subactionPaths[i];
            // The runtime needs room for the longest path, so the text passes through a full-size
            // buffer and is then cut to kNameBytes.
            char text[XR_MAX_PATH_LENGTH];
            pathText(slot.subactions[i], text);
            copyText(slot.subactionNames[i], kNameBytes, text);
        }
    });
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

XRAPI_ATTR XrResult XRAPI_CALL hook_xrCreateActionSpace(XrSession session, const XrActionSpaceCreateInfo* createInfo,
                                                        XrSpace* space) {
    const XrResult result = g_next.xrCreateActionSpace(session, createInfo, space);
    Recording& r = recording();
    if (XR_FAILED(result) || !r.active.load()) return result;
    std::lock_guard<std::mutex> lock(r.setupLock);
    addSlot(r, r.spaceTable, r.spaceCount, *space, [createInfo](SpaceSlot& slot) {
        slot.action = createInfo->action;
        slot.subaction = createInfo->subactionPath;
        // Runs before addSlot publishes the slot, so the first locate call already finds hand and
        // kind. resolveSpace needs setupLock, which is held here.
        resolveSpace(slot);
    });
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrDestroySpace(XrSpace space) {
    const XrResult result = g_next.xrDestroySpace(space);
    if (XR_SUCCEEDED(result)) {
        std::lock_guard<std::mutex> lock(recording().setupLock);
        // A runtime may give the same handle value to a later space; clearing it keeps findSpace
        // from returning the old slot. Reference spaces aren't in the table and give null.
        if (SpaceSlot* slot = findSpace(space)) slot->handle.store(XR_NULL_HANDLE, std::memory_order_relaxed);
    }
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time,
                                                  XrSpaceLocation* location) {
    const XrResult result = g_next.xrLocateSpace(space, baseSpace, time, location);
    Recording& r = recording();
    if (!r.active.load(std::memory_order_relaxed)) return result;
    const SpaceSlot* slot = findSpace(space);
    // Reference spaces, and action spaces made while nothing was recorded, aren't in the table.
    // Only action spaces that follow exactly one hand get past the next test.
    if (slot == nullptr) return result;
    const int8_t hand = slot->hand.load(std::memory_order_relaxed);
    if (hand < 0) return result;
    // `time` is the moment the application asked about, often a predicted display time, not the
    // time of the call. A failed call is recorded as well, with its result and a zero pose.
    // baseSpace isn't stored.
    PoseRecord record{.frame = r.lastWaited.load(std::memory_order_relaxed),
                      .time = time,
                      .flags = 0,
                      .position = {},
                      .orientation = {},
                      .result = result,
                      .hand = static_cast<uint8_t>(hand),
                      .kind = static_cast<SpaceKind>(slot->kind.load(std::memory_order_relaxed))};
    // The location is filled in only on success. Even then the flags say which parts of the pose
    // are valid, so a reader of the records must check them first.
    if (XR_SUCCEEDED(result)) {
        const XrPosef& pose = location->pose;
        record.flags = location->locationFlags;
        record.position[0] = pose.position.x;
        record.position[1] = pose.position.y;
        record.position[2] = pose.position.z;
        record.orientation[0] = pose.orientation.x;
        record.orientation[1] = pose.orientation.y;
        record.orientation[2] = pose.orientation.z;
        record.orientation[3] = pose.orientation.w;
    }
    r.poses.push(record);
    return result;
}

XRAPI_ATTR XrResult XRAPI_CALL hook_xrGetActionStateBoolean(XrSession session, const XrActionStateGetInfo* getInfo,
                                                            XrActionStateBoolean* state) {
    const XrResult result = g_next.xrGetActionStateBoolean(session, getInfo, state);
    Recording& r = recording();
    if (result != XR_SUCCESS || !r.active.load(std::memory_order_relaxed)) return result;
    ActionSlot* slot = findAction(getInfo->action);
    if (slot == nullptr) return result;
    // 0 stands for no subaction path or one that isn't in the slot; the stored paths count from 1.
    // `last` and `lastChange` therefore need one entry more than there are subactions.
    uint8_t subaction = 0;
    for (uint32_t i = 0; i < slot->subactionCount; ++i) {
        if (slot->subactions[i] == getInfo->subactionPath) subaction = static_cast<uint8_t>(i + 1);
    }
    // Bit 0 is set in each answer, so a real one is never 0: inactive and up gives 1, active and
    // up 3, active and pressed 7. A zeroed entry thus differs from any first answer.
    const uint8_t answer = static_cast<uint8_t>(1 | (state->isActive ? 2 : 0) | (state->currentState ? 4 : 0));
    // The application may query from several threads; the exchange swaps in the new answer and
    // fetches the old one in a single step, without a lock in a per-frame call.
    const uint8_t before = slot->last[subaction].exchange(answer, std::memory_order_relaxed);
    // A change repeats in every answer until the next sync; it counts once.
    const XrTime lastChange = slot->lastChange[subaction].exchange(state->lastChangeTime, std::memory_order_relaxed);
    // An equal answer still counts if it carries a new change. If the application skipped the
    // query while the button was down, it sees 3 before and 3 after, but with changedSinceLastSync
    // and a new time, and that is recorded once.
    if (before == answer && (!state->changedSinceLastSync || lastChange == state->lastChangeTime)) return result;
    r.actions.push({.frame = r.lastWaited.load(std::memory_order_relaxed),
                    .lastChangeTime = state->lastChangeTime,
                    .action = static_cast<uint16_t>(slot - r.actionTable),
                    .subaction = subaction,
                    .isActive = static_cast<uint8_t>(state->isActive == XR_TRUE),
                    .state = static_cast<uint8_t>(state->currentState == XR_TRUE),
                    .changed = static_cast<uint8_t>(state->changedSinceLastSync == XR_TRUE)});
    return result;
}

// ---- the loader's entry points

XRAPI_ATTR XrResult XRAPI_CALL layerGetInstanceProcAddr(XrInstance instance, const char* name,
                                                        PFN_xrVoidFunction* function) {
// One comparison per hooked name, each of which returns from the function. Names that match none
// fall through to the next layer.
#define QMX_HOOK(fn)                                                  \
    if (std::strcmp(name, #fn) == 0) {                                \
        *function = reinterpret_cast<PFN_xrVoidFunction>(&hook_##fn); \
        return XR_SUCCESS;                                            \
    }
    // Hooks go only to the recorded instance. Null handles, other instances and null arguments
    // pass on, so the next layer gives the answer or the error for them.
    if (instance != XR_NULL_HANDLE && instance == g_next.instance && name != nullptr && function != nullptr) {
        QMX_HOOKED_FUNCTIONS(QMX_HOOK)
    }
#undef QMX_HOOK
    // Before this layer has loaded a first instance there is nobody to ask.
    if (g_next.getInstanceProcAddr == nullptr) return XR_ERROR_HANDLE_INVALID;
    return g_next.getInstanceProcAddr(instance, name, function);
}

void fillHeader(Recording& r, const XrInstanceCreateInfo* info) {
    // Needs g_next filled by loadNext, because the runtime's name is asked through it. If that
    // query fails, the runtime fields are left as they were.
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
    // The start is noted on both clocks at nearly the same moment: the steady time relates to the
    // other times taken here, the Unix time gives the date.
    h.startedNs = steadyNowNs();
    h.startedUnixS =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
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

XRAPI_ATTR XrResult XRAPI_CALL layerCreateApiLayerInstance(const XrInstanceCreateInfo* info,
                                                           const XrApiLayerCreateInfo* layerInfo,
                                                           XrInstance* instance) {
    // The first link of the chain must be this layer's own; with another name in it, the pointers
    // below would belong to some other layer.
    if (layerInfo == nullptr || layerInfo->nextInfo == nullptr ||
        std::strcmp(layerInfo->nextInfo->layerName, kLayerName) != 0) {
        return XR_ERROR_INITIALIZATION_FAILED;
    }
    // The next layer gets the chain without this layer's link.
    XrApiLayerCreateInfo nextLayerInfo = *layerInfo;
    nextLayerInfo.nextInfo = layerInfo->nextInfo->next;
    // Used only after the instance exists, since functions such as xrWaitFrame can be looked up
    // only with a valid instance handle.
    const PFN_xrGetInstanceProcAddr nextGipa = layerInfo->nextInfo->nextGetInstanceProcAddr;
    const XrResult result = layerInfo->nextInfo->nextCreateApiLayerInstance(info, &nextLayerInfo, instance);
    if (XR_FAILED(result)) return result;
    Recording& r = recording();
    if (g_next.instance != XR_NULL_HANDLE) {
        // One recording per process: a second instance at the same time is
        // passed through (its functions are the next layer's own).
        std::fprintf(stderr, "%s: a second instance at once is not recorded\n", kLayerName);
        return result;
    }
    if (!loadNext(*instance, nextGipa)) {
        std::fprintf(stderr, "%s: the next layer lacks a core function; recording nothing\n", kLayerName);
        // The application still gets its working instance. getInstanceProcAddr stays set, so
        // lookups go straight to the next layer and no hook with a null pointer behind it is
        // handed out.
        g_next.instance = XR_NULL_HANDLE;
        return result;
    }
    // The hand paths, for telling which hand a subaction path or binding names.
    g_next.xrStringToPath(*instance, "/user/hand/left", &r.handPaths[0]);
    g_next.xrStringToPath(*instance, "/user/hand/right", &r.handPaths[1]);
    // Filled before openOutput, so the header is complete up to the system's details, which
    // hook_xrGetSystem adds later.
    fillHeader(r, info);
    if (!openOutput(r)) g_next.instance = *instance;  // passes everything on, records nothing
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
