/*
 * Declares the OpenXR actions for the grips, the start button and the feedback, binds the inputs
 * to two controller profiles, and reads them into an InputSnapshot each frame. Set-up runs in the
 * order createActions, attachActionSet, createHandSpaces, because each step uses handles the one
 * before it left in the XrContext. In a frame pollActions comes before locateHands, which looks
 * only for hands whose pose state is active. A handle that could not be made is set to null, and
 * the later steps skip it. The focused syncs are also counted, to tell the user once if neither
 * hand has a usable controller.
 */
#include "xr/input.h"

#include "core/memory.h"
#include "xr/xr_context.h"
#include "xr/xr_report.h"

namespace {

// OpenXR wants both names unique within the action set. The first is an identifier limited to the
// lower-case characters allowed in a path; the second is the text a runtime may show to the user.
struct ActionEntry {
    const char* name;
    const char* localizedName;
    XrActionType type;
};

constexpr ActionEntry kGripLeft{"grip_pose_l", "Grip Position Left", XR_ACTION_TYPE_POSE_INPUT};
constexpr ActionEntry kGripRight{"grip_pose_r", "Grip Position Right", XR_ACTION_TYPE_POSE_INPUT};
constexpr ActionEntry kStartTest{"start_test", "Start Test", XR_ACTION_TYPE_BOOLEAN_INPUT};
constexpr ActionEntry kFeedbackLeft{"feedback_left", "L Hand Feedback", XR_ACTION_TYPE_VIBRATION_OUTPUT};
constexpr ActionEntry kFeedbackRight{"feedback_right", "R Hand Feedback", XR_ACTION_TYPE_VIBRATION_OUTPUT};

constexpr const char* kGripLeftPath = "/user/hand/left/input/grip/pose";
constexpr const char* kGripRightPath = "/user/hand/right/input/grip/pose";
// Both suggested profiles have an A button on the right hand, so one path serves them both.
constexpr const char* kStartTestPath = "/user/hand/right/input/a/click";
constexpr const char* kTouchProfile = "/interaction_profiles/oculus/touch_controller";
constexpr const char* kIndexProfile = "/interaction_profiles/valve/index_controller";
constexpr uint32_t kBindingCapacity = 32;
constexpr const char* kHandPaths[kHandCount] = {"/user/hand/left", "/user/hand/right"};

// A runtime settles the controllers' profiles soon after focus; about a
// second of frames later, neither hand bound to a profile of ours means
// controllers the test cannot use.
constexpr uint32_t kProfileGraceSyncs = 90;

// OpenXR leaves a pose's position or orientation undefined while its valid bit is clear, so both
// bits are required before the pose is copied.
constexpr XrSpaceLocationFlags kLocatedFlags =
    XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT;

// The caller's info is reused from action to action: the names and the type are overwritten here,
// and the rest stays as createActions set it.
void createAction(XrContext* xr, XrActionCreateInfo* info, const ActionEntry& entry, XrAction* action) {
    copyName(info->actionName, XR_MAX_ACTION_NAME_SIZE, entry.name);
    copyName(info->localizedActionName, XR_MAX_LOCALIZED_ACTION_NAME_SIZE, entry.localizedName);
    info->actionType = entry.type;
    // The null handle is what makes pushBinding, createHandSpaces and getState pass over this
    // action, so one failure does not stop the others.
    if (reportXrFailure(xr, xrCreateAction(xr->m_actionSet, info, action), "\nError xrCreateAction. ")) {
        *action = XR_NULL_HANDLE;
    }
}

XrPath stringToPath(XrContext* xr, const char* text) {
    XrPath path = XR_NULL_PATH;
    if (reportXrFailure(xr, xrStringToPath(xr->m_instance, text, &path), "\nError xrStringToPath. ")) {
        path = XR_NULL_PATH;
    }
    return path;
}

// A binding whose action or path could not be made is left out: the
// runtime would refuse the whole suggestion for it.
void pushBinding(FixedArray<XrActionSuggestedBinding>* bindings, XrAction action, XrPath path) {
    if (action == XR_NULL_HANDLE || path == XR_NULL_PATH) return;
    bindings->push(XrActionSuggestedBinding{action, path});
}

// Suggests the same three bindings for one profile. It must run before the action set is attached,
// since OpenXR refuses suggestions afterwards.
void suggestBindings(XrContext* xr, const char* profile) {
    const XrPath gripLeft = stringToPath(xr, kGripLeftPath);
    const XrPath gripRight = stringToPath(xr, kGripRightPath);
    const XrPath startTest = stringToPath(xr, kStartTestPath);
    FixedArray<XrActionSuggestedBinding> bindings;
    bindings.init(kBindingCapacity);
    pushBinding(&bindings, xr->m_gripPoseActions[0], gripLeft);
    pushBinding(&bindings, xr->m_gripPoseActions[1], gripRight);
    pushBinding(&bindings, xr->m_startTestAction, startTest);
    const XrPath profilePath = stringToPath(xr, profile);
    // OpenXR rejects a suggestion with no bindings, so none is sent when every action or path
    // failed.
    if (profilePath != XR_NULL_PATH && bindings.size() > 0) {
        const XrInteractionProfileSuggestedBinding suggestion{
            .type = XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING,
            .next = nullptr,
            .interactionProfile = profilePath,
            .countSuggestedBindings = bindings.size(),
            .suggestedBindings = bindings.data(),
        };
        reportXrFailure(xr, xrSuggestInteractionProfileBindings(xr->m_instance, &suggestion),
                        "\nError xrSuggestInteractionProfileBindings. ");
    }
    // The suggestion points into this list, so the release has to wait until the call has
    // returned.
    bindings.release();
}

// The state records are typed afresh before each query, and a failed query
// reads as inactive: what a failing runtime left in them is not trusted.
template <typename State>
void getState(XrContext* xr, XrAction action, XrStructureType type, State* state,
              XrResult (*query)(XrSession, const XrActionStateGetInfo*, State*), FrameCall call) {
    *state = State{};
    // The reset above zeroes the type too, and OpenXR requires it to be set before the query.
    state->type = type;
    // A session lost (by the sync) is asked nothing more.
    if (action == XR_NULL_HANDLE || xr->m_session == XR_NULL_HANDLE || xr->m_sessionRunning == 0) return;
    const XrActionStateGetInfo info{
        .type = XR_TYPE_ACTION_STATE_GET_INFO, .next = nullptr, .action = action, .subactionPath = XR_NULL_PATH};
    if (reportFrameCallFailure(xr, call, query(xr->m_session, &info, state))) {
        *state = State{};
        state->type = type;
    }
}

enum class Bound : uint8_t { yes, no, unknown };

// Whether either hand is bound to a profile the bindings were suggested for;
// unknown when the runtime could not say. Only a clear answer is acted on.
Bound controllersBound(XrContext* xr) {
    XrPath profiles[] = {XR_NULL_PATH, XR_NULL_PATH};
    XrResult result = xrStringToPath(xr->m_instance, kTouchProfile, &profiles[0]);
    if (XR_SUCCEEDED(result)) result = xrStringToPath(xr->m_instance, kIndexProfile, &profiles[1]);
    // Without both profile paths a mismatch would prove nothing, so the answer is unknown rather
    // than no.
    if (XR_FAILED(result)) return Bound::unknown;
    bool unknown = false;
    for (const char* hand : kHandPaths) {
        XrPath handPath = XR_NULL_PATH;
        XrInteractionProfileState state{};
        state.type = XR_TYPE_INTERACTION_PROFILE_STATE;
        if (XR_FAILED(xrStringToPath(xr->m_instance, hand, &handPath)) ||
            XR_FAILED(xrGetCurrentInteractionProfile(xr->m_session, handPath, &state))) {
            unknown = true;
            continue;
        }
        // A hand without a profile reports XR_NULL_PATH, which cannot match here because both
        // conversions succeeded. One match settles the answer, even if the other hand's query
        // failed.
        if (state.interactionProfile == profiles[0] || state.interactionProfile == profiles[1]) return Bound::yes;
    }
    // With the left query failing and the right hand unbound the result is unknown; it is no only
    // when both hands answered and neither matched.
    return unknown ? Bound::unknown : Bound::no;
}

// Asks once, at the first sync past the grace period. Syncs 1 to 90 return at the second test; the
// 91st raises the count to 91 and runs the check; from the 92nd on the first test returns, so the
// count stops at 91 and cannot wrap. An unknown answer prints nothing and is not asked again here.
void adviseOnControllers(XrContext* xr) {
    if (xr->m_focusedSyncs > kProfileGraceSyncs) return;
    if (++xr->m_focusedSyncs <= kProfileGraceSyncs) return;
    if (controllersBound(xr) == Bound::no) {
        // Remembered so that recheckControllers can withdraw the warning once a controller is
        // bound.
        xr->m_controllersUnbound = 1;
        openConsole().write(
            "\nNo controller is bound: the test needs Oculus Touch or Valve Index controllers (or a runtime that maps "
            "other controllers onto them).");
    }
}

}  // namespace

void createActions(XrContext* xr) {
    XrActionSetCreateInfo setInfo{};
    setInfo.type = XR_TYPE_ACTION_SET_CREATE_INFO;
    copyName(setInfo.actionSetName, XR_MAX_ACTION_SET_NAME_SIZE, "quandelmoritex");
    copyName(setInfo.localizedActionSetName, XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE, "Quandelmoritex");
    setInfo.priority = 1;
    if (reportXrFailure(xr, xrCreateActionSet(xr->m_instance, &setInfo, &xr->m_actionSet),
                        "\nError xrCreateActionSet. ")) {
        // The return leaves the actions as they were, and the null set keeps attachActionSet from
        // attaching and pollActions from syncing.
        xr->m_actionSet = XR_NULL_HANDLE;
        return;
    }
    XrActionCreateInfo info{};
    info.type = XR_TYPE_ACTION_CREATE_INFO;
    // Left and right are separate actions rather than one action with a subaction path per hand,
    // which is why the state queries and the hand spaces pass XR_NULL_PATH.
    info.countSubactionPaths = 0;
    info.subactionPaths = nullptr;
    createAction(xr, &info, kGripLeft, &xr->m_gripPoseActions[0]);
    createAction(xr, &info, kGripRight, &xr->m_gripPoseActions[1]);
    createAction(xr, &info, kStartTest, &xr->m_startTestAction);
    createAction(xr, &info, kFeedbackLeft, &xr->m_feedbackActions[0]);
    createAction(xr, &info, kFeedbackRight, &xr->m_feedbackActions[1]);
}

void suggestTouchBindings(XrContext* xr) { suggestBindings(xr, kTouchProfile); }

void suggestIndexBindings(XrContext* xr) { suggestBindings(xr, kIndexProfile); }

// Suggestions go to the instance, so they are made even without a session. They come first because
// attaching fixes the bindings, and a session accepts only one attach.
void attachActionSet(XrContext* xr) {
    suggestTouchBindings(xr);
    suggestIndexBindings(xr);
    if (xr->m_session == XR_NULL_HANDLE || xr->m_actionSet == XR_NULL_HANDLE) return;
    const XrSessionActionSetsAttachInfo info{
        .type = XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO,
        .next = nullptr,
        .countActionSets = 1,
        .actionSets = &xr->m_actionSet,
    };
    if (reportXrFailure(xr, xrAttachSessionActionSets(xr->m_session, &info), "\nError xrAttachSessionActionSets. ")) {
        // Nothing can be read from actions that are not attached: they are
        // dropped (the instance still owns them), so that no frame asks for
        // them.
        xr->m_actionSet = XR_NULL_HANDLE;
        xr->m_gripPoseActions[0] = xr->m_gripPoseActions[1] = XR_NULL_HANDLE;
        xr->m_startTestAction = XR_NULL_HANDLE;
        xr->m_feedbackActions[0] = xr->m_feedbackActions[1] = XR_NULL_HANDLE;
    }
}

// Makes one space per grip action for locateHands to locate. The identity pose puts the space's
// origin at the grip itself; a hand without an action gets no space.
void createHandSpaces(XrContext* xr) {
    if (xr->m_session == XR_NULL_HANDLE) return;
    for (uint32_t hand = 0; hand < kHandCount; ++hand) {
        if (xr->m_gripPoseActions[hand] == XR_NULL_HANDLE) continue;
        const XrActionSpaceCreateInfo info{
            .type = XR_TYPE_ACTION_SPACE_CREATE_INFO,
            .next = nullptr,
            .action = xr->m_gripPoseActions[hand],
            .subactionPath = XR_NULL_PATH,
            .poseInActionSpace = kIdentityPose,
        };
        if (reportXrFailure(xr, xrCreateActionSpace(xr->m_session, &info, &xr->m_handSpaces[hand]),
                            "\nError xrCreateActionSpace. ")) {
            xr->m_handSpaces[hand] = XR_NULL_HANDLE;
        }
    }
}

// Syncs while the session is focused, then reads the states whether or not a sync was made;
// without one they hold what the last sync left. The sync has to come first, as OpenXR changes
// action states only there.
void pollActions(XrContext* xr, InputSnapshot* input) {
    bool synced = false;
    if (xr->m_sessionState == XR_SESSION_STATE_FOCUSED && xr->m_actionSet != XR_NULL_HANDLE) {
        const XrActiveActionSet active{xr->m_actionSet, XR_NULL_PATH};
        const XrActionsSyncInfo info{.type = XR_TYPE_ACTIONS_SYNC_INFO,
                                     .next = nullptr,
                                     .countActiveActionSets = 1,
                                     .activeActionSets = &active};
        synced = !reportFrameCallFailure(xr, FrameCall::syncActions, xrSyncActions(xr->m_session, &info));
        // Only successful syncs count towards the grace period, so time spent unfocused does not
        // use it up.
        if (synced) adviseOnControllers(xr);
    }
    // Each hand has its own entry, so a failure of one grip's query is reported apart from the
    // other's.
    constexpr FrameCall kPoseStates[kHandCount] = {FrameCall::leftPoseState, FrameCall::rightPoseState};
    for (uint32_t hand = 0; hand < kHandCount; ++hand) {
        getState(xr, xr->m_gripPoseActions[hand], XR_TYPE_ACTION_STATE_POSE, &input->poseStates[hand],
                 xrGetActionStatePose, kPoseStates[hand]);
    }
    getState(xr, xr->m_startTestAction, XR_TYPE_ACTION_STATE_BOOLEAN, &input->startTestState, xrGetActionStateBoolean,
             FrameCall::startTestState);
    // changedSinceLastSync describes the last sync, which may be frames ago:
    // without a sync of its own this frame saw no press.
    if (!synced) input->startTestState.changedSinceLastSync = XR_FALSE;
}

// Runs when the runtime announces a profile change, and speaks only if the warning was given. The
// flag is tested first, so otherwise the runtime is not asked. An answer of no or unknown keeps
// the flag, and the next change tries again.
void recheckControllers(XrContext* xr) {
    if (xr->m_controllersUnbound == 0 || xr->m_session == XR_NULL_HANDLE || controllersBound(xr) != Bound::yes) return;
    xr->m_controllersUnbound = 0;
    openConsole().write("\nA controller is bound now: the test can run.");
}

// The mask is compared as a whole, since a plain non-zero test would accept one bit alone.
// Orientation valid is 1 and position valid is 2, so flags of 1 fail, while 7 (both valid, only
// the orientation tracked) passes.
bool handLocated(XrResult result, XrSpaceLocationFlags flags) {
    return XR_SUCCEEDED(result) && (flags & kLocatedFlags) == kLocatedFlags;
}

// Fills in the grips for one display time, in the application's space. A hand that is not located
// keeps whatever handPoses held, so readers must look at handValid first.
void locateHands(XrContext* xr, XrTime displayTime, InputSnapshot* input) {
    // Set before any hand can be skipped: the drift test compares this time with those of the
    // space changes even in a frame without a located hand.
    input->displayTime = displayTime;
    for (uint32_t hand = 0; hand < kHandCount; ++hand) {
        // Cleared first, so that an inactive grip, a missing space or a failed locate all leave
        // the hand marked as not located.
        input->handValid[hand] = 0;
        input->handTracked[hand] = 0;
        const XrSpace space = xr->m_handSpaces[hand];
        if (!input->poseStates[hand].isActive || space == XR_NULL_HANDLE || xr->m_appSpace == XR_NULL_HANDLE) continue;
        XrSpaceLocation location{};
        location.type = XR_TYPE_SPACE_LOCATION;
        // A failed locate only makes the hand invalid for this frame.
        const XrResult result = xrLocateSpace(space, xr->m_appSpace, displayTime, &location);
        if (handLocated(result, location.locationFlags)) {
            input->handPoses[hand] = location.pose;
            input->handValid[hand] = 1;
            // Kept apart from handValid because an inferred position still draws the controller's
            // sphere, while buildScene passes the drift test only a tracked one.
            input->handTracked[hand] = (location.locationFlags & XR_SPACE_LOCATION_POSITION_TRACKED_BIT) != 0;
        }
    }
}
