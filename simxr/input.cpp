// Actions, interaction profiles, bindings, action states and haptics.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "profiles.h"
#include "entry.h"

namespace simxr {

namespace {

using nlohmann::json;

// 0 or 1 for a path of the left or right hand, otherwise -1.
int handOf(const std::string& path) {
    // The result serves as an index into a pair of hands: the enum puts kLeftHand at 0 and
    // kRightHand at 1, so their values go out as they are, while the head and the gamepad turn
    // into -1.
    const int user = userPathOf(path);
    return user == kLeftHand || user == kRightHand ? user : -1;
}

// An action or action set name and its localized name: both terminated within
// their arrays and not empty, the name made of path characters.
XrResult checkNames(const char* name, size_t nameSize, const char* localized, size_t localizedSize) {
    // strnlen stops at the array's size, so a missing terminator shows as a length equal to that
    // size. In a 64-byte array, 63 characters pass and 64 fail, without a read past the end.
    const size_t n = strnlen(name, nameSize), l = strnlen(localized, localizedSize);
    if (n == nameSize || l == localizedSize) return XR_ERROR_VALIDATION_FAILURE;
    if (n == 0) return XR_ERROR_NAME_INVALID;
    if (l == 0) return XR_ERROR_LOCALIZED_NAME_INVALID;
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        // Upper case, spaces and slashes are refused: "grab_left" passes, "Grab" and "grab/left"
        // do not. The localized name is not held to this set.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) {
            return XR_ERROR_PATH_FORMAT_INVALID;
        }
    }
    return XR_SUCCESS;
}

// userPathOf also answers for longer paths that begin with a user path, so the comparison keeps
// only the exact ones: "/user/hand/left" passes, "/user/hand/left/input/x/click" does not. Testing
// for -1 first keeps the index within kUserPathNames.
bool isTopLevelUserPath(const std::string& p) {
    const int user = userPathOf(p);
    return user >= 0 && p == kUserPathNames[user];
}

// The pointer is borrowed: an action does not own its set, and the set lists its actions by
// handle.
ActionSet* setOf(const Action& a) { return a.set; }

// This asks about one session's own list. The set's `attached` flag is coarser: it tells only that
// some session has attached the set.
bool attachedTo(const Session& session, const Action& a) {
    return std::find(session.attachedSets.begin(), session.attachedSets.end(), setOf(a)->handle) !=
           session.attachedSets.end();
}

// The bound sources of an action that serve one subaction path.
std::vector<std::string> sourcesFor(Session& session, const Action& action, XrPath subaction) {
    std::vector<std::string> out;
    const Instance& instance = *session.instance;
    const std::string* sub = pathString(instance, subaction);
    auto it = session.bindings.find(action.handle);
    // Bindings appear once assignProfiles has run for a device that is switched on. Until then an
    // action has no sources, which is an ordinary empty answer and not an error.
    if (it == session.bindings.end()) return out;
    for (XrPath p : it->second) {
        const std::string* s = pathString(instance, p);
        if (s == nullptr) continue;
        // The added slash makes the match end at a whole path segment, so "/user/hand/left" would
        // not take a path under "/user/hand/leftover". A null `sub` turns the filter off and lets
        // sources of all user paths through.
        if (sub != nullptr && s->rfind(*sub + "/", 0) != 0) continue;
        out.push_back(*s);
    }
    return out;
}

// The null path means no restriction and fits any action. A path without a string is invalid,
// while a known path that the action did not declare at creation is unsupported.
XrResult checkSubaction(const Instance& instance, const Action& action, XrPath subaction) {
    if (subaction == XR_NULL_PATH) return XR_SUCCESS;
    if (pathString(instance, subaction) == nullptr) return XR_ERROR_PATH_INVALID;
    if (std::find(action.subactionPaths.begin(), action.subactionPaths.end(), subaction) ==
        action.subactionPaths.end()) {
        return XR_ERROR_PATH_UNSUPPORTED;
    }
    return XR_SUCCESS;
}

// For an action "grab" the key is "grab" without a subaction path and "grab /user/hand/left" with
// the left hand's.
std::string recordKey(const Instance& instance, const Action& action, XrPath subaction) {
    const std::string* sub = pathString(instance, subaction);
    return sub == nullptr ? action.name : action.name + " " + *sub;
}

}  // namespace

// The first bound pose source that lies on a hand decides the answer. Hand and activity are
// separate: a hand can come back with `active` false, and -1 means that the action is gone or has
// no such source.
int actionSpaceHand(Session& session, const Space& space, bool& active) {
    active = false;
    Action* action = lookup<Action, Kind::Action>(space.action);
    if (action == nullptr) return -1;
    for (const std::string& s : sourcesFor(session, *action, space.subactionPath)) {
        if (!endsWith(s, "/pose") || handOf(s) < 0) continue;
        // The key must match the one xrSyncActions writes: the action with the space's own
        // subaction path, null included. Using find keeps this lookup from creating an entry, and
        // a missing one counts as inactive.
        auto st = session.states.find({action->handle, space.subactionPath});
        active = st != session.states.end() && st->second.active;
        return handOf(s);
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Action sets and actions

namespace {

// Names and localized names are unique among an action set's siblings, and
// among an action's.
template <class T, Kind K>
XrResult nameClash(const std::vector<uint64_t>& siblings, const char* name, const char* localizedName) {
    // Siblings are tested in list order, so the first clash decides the error: if an earlier
    // sibling shares the localized name and a later one the name, the localized name is reported.
    // Handles that no longer resolve are skipped.
    for (uint64_t h : siblings) {
        const T* other = lookup<T, K>(h);
        if (other == nullptr) continue;
        if (other->name == name) return XR_ERROR_NAME_DUPLICATED;
        if (other->localizedName == localizedName) return XR_ERROR_LOCALIZED_NAME_DUPLICATED;
    }
    return XR_SUCCESS;
}

}  // namespace

// All checks come before the object is made, so a refused call leaves the instance's list and
// `*out` untouched.
XrResult xrCreateActionSet(Instance* instance, const XrActionSetCreateInfo* info, XrActionSet* out) {
    if (!typed(info, XR_TYPE_ACTION_SET_CREATE_INFO) || out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (XrResult r = checkNames(info->actionSetName, XR_MAX_ACTION_SET_NAME_SIZE, info->localizedActionSetName,
                                XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE);
        r != XR_SUCCESS) {
        return r;
    }
    if (XrResult r = nameClash<ActionSet, Kind::ActionSet>(instance->actionSets, info->actionSetName,
                                                           info->localizedActionSetName);
        r != XR_SUCCESS) {
        return r;
    }
    auto set = std::make_unique<ActionSet>();
    set->instance = instance;
    set->name = info->actionSetName;
    set->localizedName = info->localizedActionSetName;
    set->priority = info->priority;
    // addObject takes over the pointer, and `set` is empty afterwards. From here on the set is
    // reached through its handle, which is all that the instance's list holds.
    uint64_t h = addObject(std::move(set));
    instance->actionSets.push_back(h);
    *out = toHandle<XrActionSet>(h);
    return XR_SUCCESS;
}

// The actions are removed while the set's list of them can still be read. Taking the handle off
// the instance's list also frees both names for a new set, since nameClash looks only at that
// list.
XrResult xrDestroyActionSet(ActionSet* set) {
    for (uint64_t a : set->actions) removeObject(a);
    removeChild(set->instance->actionSets, set->handle);
    return XR_SUCCESS;
}

XrResult xrCreateAction(ActionSet* set, const XrActionCreateInfo* info, XrAction* out) {
    Instance& instance = *set->instance;
    if (!typed(info, XR_TYPE_ACTION_CREATE_INFO) || out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    // The type is a plain number from the application and could hold any value. Later code, such
    // as the switch in readSources, can count on one of these five.
    switch (info->actionType) {
        case XR_ACTION_TYPE_BOOLEAN_INPUT:
        case XR_ACTION_TYPE_FLOAT_INPUT:
        case XR_ACTION_TYPE_VECTOR2F_INPUT:
        case XR_ACTION_TYPE_POSE_INPUT:
        case XR_ACTION_TYPE_VIBRATION_OUTPUT:
            break;
        default:
            return XR_ERROR_VALIDATION_FAILURE;
    }
    // Attaching freezes a set: the flag set by xrAttachSessionActionSets stops new actions here
    // and new suggestions in xrSuggestInteractionProfileBindings.
    if (set->attached) return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
    if (XrResult r = checkNames(info->actionName, XR_MAX_ACTION_NAME_SIZE, info->localizedActionName,
                                XR_MAX_LOCALIZED_ACTION_NAME_SIZE);
        r != XR_SUCCESS) {
        return r;
    }
    if (info->countSubactionPaths > 0 && info->subactionPaths == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    std::vector<XrPath> subs;
    for (uint32_t i = 0; i < info->countSubactionPaths; ++i) {
        const std::string* s = pathString(instance, info->subactionPaths[i]);
        if (s == nullptr) return XR_ERROR_PATH_INVALID;
        if (!isTopLevelUserPath(*s)) return XR_ERROR_PATH_UNSUPPORTED;
        // The list later supplies the state keys in xrSyncActions. A path listed twice would be
        // evaluated twice in one sync, and the second pass would compare the new value with itself
        // and clear the `changed` flag.
        if (std::find(subs.begin(), subs.end(), info->subactionPaths[i]) != subs.end())
            return XR_ERROR_PATH_UNSUPPORTED;
        subs.push_back(info->subactionPaths[i]);
    }
    if (XrResult r = nameClash<Action, Kind::Action>(set->actions, info->actionName, info->localizedActionName);
        r != XR_SUCCESS) {
        return r;
    }
    auto action = std::make_unique<Action>();
    action->set = set;
    action->name = info->actionName;
    action->localizedName = info->localizedActionName;
    action->type = info->actionType;
    action->subactionPaths = subs;
    uint64_t h = addObject(std::move(action));
    set->actions.push_back(h);
    *out = toHandle<XrAction>(h);
    return XR_SUCCESS;
}

// Once off the set's list, the action is no longer visited by xrSyncActions, and its names can be
// used again in that set.
XrResult xrDestroyAction(Action* action) {
    removeChild(action->set->actions, action->handle);
    return XR_SUCCESS;
}

XrResult xrSuggestInteractionProfileBindings(Instance* instance, const XrInteractionProfileSuggestedBinding* info) {
    if (!typed(info, XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING)) return XR_ERROR_VALIDATION_FAILURE;
    if (info->countSuggestedBindings == 0 || info->suggestedBindings == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    const std::string* profile = pathString(*instance, info->interactionProfile);
    if (profile == nullptr) return XR_ERROR_PATH_INVALID;
    // Profiles outside the core specification belong to extensions this runtime does not offer.
    const InteractionProfile* known = findProfile(*profile);
    if (known == nullptr) return XR_ERROR_PATH_UNSUPPORTED;
    std::vector<std::pair<uint64_t, XrPath>> list;
    // Entries are gathered in a local list and stored after the loop, so one bad entry refuses the
    // whole call and leaves an earlier suggestion for this profile in force.
    for (uint32_t i = 0; i < info->countSuggestedBindings; ++i) {
        const XrActionSuggestedBinding& b = info->suggestedBindings[i];
        Action* action = getAction(b.action);
        if (action == nullptr || action->set->instance != instance) return XR_ERROR_HANDLE_INVALID;
        if (action->set->attached) return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
        const std::string* path = pathString(*instance, b.binding);
        if (path == nullptr) return XR_ERROR_PATH_INVALID;
        // Only the path is judged here, not whether it suits the action's type. That is left to
        // resolveBinding in assignProfiles, where an unsuitable binding yields no sources and no
        // error.
        if (!profileAccepts(*known, *path)) return XR_ERROR_PATH_UNSUPPORTED;
        list.emplace_back(action->handle, b.binding);
    }
    // A later suggestion for the same profile replaces the earlier one.
    instance->suggestions[info->interactionProfile] = std::move(list);
    return XR_SUCCESS;
}

XrResult xrAttachSessionActionSets(Session* session, const XrSessionActionSetsAttachInfo* info) {
    Instance& instance = *session->instance;
    if (!typed(info, XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO)) return XR_ERROR_VALIDATION_FAILURE;
    if (info->countActionSets == 0 || info->actionSets == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    // A session attaches once. The list itself is the marker, which works because an empty request
    // has already been refused, so a successful call leaves it non-empty.
    if (!session->attachedSets.empty()) return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
    std::vector<ActionSet*> sets;
    // All handles are resolved before the second loop changes anything. If the third of three
    // handles is bad, none of the sets is frozen or attached.
    for (uint32_t i = 0; i < info->countActionSets; ++i) {
        ActionSet* set = getActionSet(info->actionSets[i]);
        if (set == nullptr || set->instance != &instance) return XR_ERROR_HANDLE_INVALID;
        sets.push_back(set);
    }
    for (ActionSet* set : sets) {
        set->attached = true;
        session->attachedSets.push_back(set->handle);
    }
    return XR_SUCCESS;
}

XrResult xrGetCurrentInteractionProfile(Session* session, XrPath topLevelUserPath, XrInteractionProfileState* state) {
    if (!typed(state, XR_TYPE_INTERACTION_PROFILE_STATE)) return XR_ERROR_VALIDATION_FAILURE;
    if (session->attachedSets.empty()) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    const std::string* top = pathString(*session->instance, topLevelUserPath);
    if (top == nullptr) return XR_ERROR_PATH_INVALID;
    if (!isTopLevelUserPath(*top)) return XR_ERROR_PATH_UNSUPPORTED;
    // The index cannot be -1, because isTopLevelUserPath has just accepted the path. The value is
    // the one assignProfiles stored during an xrSyncActions call.
    state->interactionProfile = session->currentProfile[userPathOf(*top)];
    return XR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Synchronisation and states

namespace {

// Whether the device of user path `user` is switched on at `frame`: a hand
// from its scenario frame, the rest from the start.
bool switchedOn(const Scenario& s, int user, int64_t frame) {
    // The test for the other user paths must come first, as `hands` is indexed only by a hand.
    // With activeFromFrame at 30 a hand is off at frame 29 and on at frame 30.
    return (user != kLeftHand && user != kRightHand) || frame >= s.hands[user].activeFromFrame;
}

// The controllers' profile is given at the first xrSyncActions of a running
// session, to each user path once its device is switched on: the scenario's
// profile, when the application suggested bindings for it. The application
// learns of each change by event.
void assignProfiles(Session& session) {
    // Leaving before any bit is marked keeps the user paths due, so the profile can still be given
    // at a later sync, once the session runs.
    if (!session.running) return;
    Instance& instance = *session.instance;
    // Before its first frame the session lives in frame 0's world.
    const int64_t frame = std::max<int64_t>(activeFrame(session), 0);
    unsigned due = 0;
    for (int u = 0; u < kUserPathCount; ++u) {
        // With the left hand on from frame 0 and the right from frame 30, a sync at frame 0 yields
        // 1 + 4 + 8 = 13 for left, head and gamepad. A sync at frame 30 then yields 2, and later
        // ones yield 0 and stop below.
        if ((session.profileGivenUsers & (1u << u)) == 0 && switchedOn(instance.scenario, u, frame)) due |= 1u << u;
    }
    if (due == 0) return;
    // The bits are marked before the lookups that may fail, so a user path gets a single attempt.
    // Suggestions must therefore be in place before the first sync at which its device is on.
    session.profileGivenUsers |= due;
    const InteractionProfile* profile = findProfile(instance.scenario.profile);
    // A profile path missing from the instance's table cannot have a suggestion, since suggestions
    // are keyed by its XrPath. Using find avoids adding it.
    auto path = instance.paths.find(instance.scenario.profile);
    if (profile == nullptr || path == instance.paths.end() || (profile->users & due) == 0) return;
    auto suggestion = instance.suggestions.find(path->second);
    if (suggestion == instance.suggestions.end()) return;
    for (const auto& [actionHandle, binding] : suggestion->second) {
        const Action* action = lookup<Action, Kind::Action>(actionHandle);
        const std::string* text = pathString(instance, binding);
        // Suggestions are stored per instance and may name actions destroyed since, or actions
        // whose set this session did not attach. Those are passed over and the others still bind.
        if (action == nullptr || text == nullptr || !attachedTo(session, *action)) continue;
        for (const std::string& source : resolveBinding(*profile, *text, action->type)) {
            const int user = userPathOf(source);
            // Sources of user paths that are not due are dropped. Without this, the left hand's
            // sources would be appended a second time when the right hand is switched on later.
            if (user < 0 || (due & (1u << user)) == 0) continue;
            // Resolving can produce a source path the application never named itself, so it is
            // interned to obtain the XrPath that the bindings hold.
            session.bindings[actionHandle].push_back(internPath(instance, source));
        }
    }
    for (int u = 0; u < kUserPathCount; ++u) {
        if (profile->users & due & (1u << u)) session.currentProfile[u] = path->second;
    }
    // One event covers all user paths handled in this call. It carries only the session, so the
    // application has to ask xrGetCurrentInteractionProfile what changed. The event is written in
    // place into the generic buffer that the queue takes.
    XrEventDataBuffer buffer{};
    auto* ev = reinterpret_cast<XrEventDataInteractionProfileChanged*>(&buffer);
    ev->type = XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED;
    ev->session = toHandle<XrSession>(session.handle);
    queueEvent(instance, buffer);
}

// The attached sets the application made active, each with the top-level user
// paths it is active for (all of them for XR_NULL_PATH).
XrResult activeSets(const Session& session, const XrActionsSyncInfo& info, std::map<uint64_t, unsigned>& active) {
    for (uint32_t i = 0; i < info.countActiveActionSets; ++i) {
        const XrActiveActionSet& a = info.activeActionSets[i];
        ActionSet* set = getActionSet(a.actionSet);
        if (set == nullptr) return XR_ERROR_HANDLE_INVALID;
        if (std::find(session.attachedSets.begin(), session.attachedSets.end(), set->handle) ==
            session.attachedSets.end()) {
            return XR_ERROR_ACTIONSET_NOT_ATTACHED;
        }
        if (a.subactionPath == XR_NULL_PATH) {
            // With four user paths this is 16 - 1 = 15, one bit for each.
            active[set->handle] |= (1u << kUserPathCount) - 1;
            continue;
        }
        const std::string* s = pathString(*session.instance, a.subactionPath);
        if (s == nullptr) return XR_ERROR_PATH_INVALID;
        if (!isTopLevelUserPath(*s)) return XR_ERROR_PATH_UNSUPPORTED;
        // Entries for the same set add up: one for the left hand and one for the right give 1 | 2
        // = 3.
        active[set->handle] |= 1u << userPathOf(*s);
    }
    return XR_SUCCESS;
}

// An action's value from its sources at a frame: a boolean is pressed when any
// source is above half, a float takes the largest, a vector the longest.
ActionState readSources(const Scenario& s, XrActionType type, const std::vector<std::string>& sources, int64_t frame) {
    ActionState next;
    // Activity depends on having sources, not on their being used: a bound trigger at rest is
    // active with value 0. Pose and vibration actions get their activity here too, though they
    // have no value to read.
    next.active = !sources.empty();
    for (const std::string& src : sources) {
        switch (type) {
            case XR_ACTION_TYPE_BOOLEAN_INPUT:
                // Exactly half does not count as pressed.
                if (inputValueAt(s, src, frame) > 0.5f) next.value[0] = 1;
                break;
            case XR_ACTION_TYPE_FLOAT_INPUT:
                next.value[0] = std::max(next.value[0], inputValueAt(s, src, frame));
                break;
            case XR_ACTION_TYPE_VECTOR2F_INPUT: {
                float x = inputValueAt(s, src + "/x", frame), y = inputValueAt(s, src + "/y", frame);
                // Squared lengths are enough for comparing and need no root. The test is strict,
                // so a tie keeps the earlier source: after (0.6, 0) with 0.36, a stick at (0.3,
                // 0.4) with 0.25 changes nothing.
                if (x * x + y * y > next.value[0] * next.value[0] + next.value[1] * next.value[1]) {
                    next.value[0] = x;
                    next.value[1] = y;
                }
                break;
            }
            default:
                break;
        }
    }
    return next;
}

}  // namespace

XrResult xrSyncActions(Session* session, const XrActionsSyncInfo* info) {
    Instance& instance = *session->instance;
    if (!typed(info, XR_TYPE_ACTIONS_SYNC_INFO)) return XR_ERROR_VALIDATION_FAILURE;
    if (info->countActiveActionSets > 0 && info->activeActionSets == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (session->lost) return XR_ERROR_SESSION_LOST;
    std::map<uint64_t, unsigned> active;
    // The request is checked in full before any state changes, so after an error here the actions
    // keep the values of the previous sync.
    if (XrResult r = activeSets(*session, *info, active); r != XR_SUCCESS) return r;
    // This must precede the loop, which reads the bindings it fills. Only then does the sync that
    // gives the profile also deliver values.
    assignProfiles(*session);
    const bool focused = session->deliveredState == XR_SESSION_STATE_FOCUSED;
    const int64_t frame = activeFrame(*session);
    // The loop covers all attached sets, not just the requested ones. A set that was left out gets
    // no user paths, so its actions lose their sources and turn inactive instead of keeping old
    // values. The same happens to all sets without focus.
    for (uint64_t setHandle : session->attachedSets) {
        ActionSet* set = lookup<ActionSet, Kind::ActionSet>(setHandle);
        if (set == nullptr) continue;
        const unsigned users = focused && active.count(setHandle) != 0 ? active[setHandle] : 0;
        for (uint64_t actionHandle : set->actions) {
            Action* action = lookup<Action, Kind::Action>(actionHandle);
            if (action == nullptr) continue;
            // The null path comes first and holds the combined state. An action with both hands as
            // subaction paths therefore has three states, each with its own change history.
            std::vector<XrPath> keys{XR_NULL_PATH};
            keys.insert(keys.end(), action->subactionPaths.begin(), action->subactionPaths.end());
            for (XrPath key : keys) {
                std::vector<std::string> sources;
                for (const std::string& src : sourcesFor(*session, *action, key)) {
                    const int user = userPathOf(src);
                    // The mask also limits the combined state: if a set is active for the left
                    // hand only (1), a right-hand source (2) is left out even under the null path.
                    if (user >= 0 && (users & (1u << user)) != 0) sources.push_back(src);
                }
                // `st` refers to the stored entry and still holds the previous sync's state until
                // it is overwritten at the end of the loop body. A new key starts from a default
                // state.
                ActionState& st = session->states[{actionHandle, key}];
                ActionState next = readSources(instance.scenario, action->type, sources, frame);
                const bool differs = next.value[0] != st.value[0] || next.value[1] != st.value[1];
                // A change needs activity in both syncs, so a button already held when its action
                // becomes active is not reported as changed.
                next.changed = next.active && st.active && differs;
                // Becoming active also sets the time, though it is no change. For an active float
                // going from 0 to 0.7 at frame 12, `changed` is true and the time is frame 12's;
                // if the next sync reads 0.7 again, `changed` is false and the time stays.
                next.lastChange =
                    (next.changed || (next.active && !st.active)) ? displayTimeOf(*session, frame) : st.lastChange;
                if (!next.active) next.lastChange = 0;
                st = next;
            }
        }
    }
    // XR_SESSION_NOT_FOCUSED is a success code in OpenXR: the sync has been carried out and has
    // left the actions inactive.
    return focused ? XR_SUCCESS : XR_SESSION_NOT_FOCUSED;
}

namespace {

// The action a state query or a haptic call names, with the checks they share.
XrResult actionOf(Session& session, XrAction handle, XrActionType type, XrPath subaction, Action*& action) {
    // `action` is written before the checks are complete, so callers may use it only after
    // XR_SUCCESS. The order decides which error wins: handle, type, attachment, then subaction
    // path.
    action = getAction(handle);
    if (action == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (action->type != type) return XR_ERROR_ACTION_TYPE_MISMATCH;
    if (!attachedTo(session, *action)) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    return checkSubaction(*session.instance, *action, subaction);
}

// The checks every typed state query shares; `fill` writes the typed part of
// the answer and, given somewhere to put it, what the frame log records of it.
template <typename State, typename Fill>
XrResult answerStateQuery(Session* session, const XrActionStateGetInfo* info, XrActionType actionType,
                          XrStructureType stateType, State* state, Fill fill) {
    if (!typed(info, XR_TYPE_ACTION_STATE_GET_INFO)) return XR_ERROR_VALIDATION_FAILURE;
    Action* action = nullptr;
    if (XrResult r = actionOf(*session, info->action, actionType, info->subactionPath, action); r != XR_SUCCESS) {
        return r;
    }
    if (session->lost) return XR_ERROR_SESSION_LOST;
    if (!typed(state, stateType)) return XR_ERROR_VALIDATION_FAILURE;
    // An action that has not been synced yet gets a default entry here, so the query has something
    // to answer with. Queries read stored values and do not look at the scenario, so answers stay
    // the same between two syncs.
    const ActionState& st = session->states[{action->handle, info->subactionPath}];
    state->isActive = st.active;
    if (session->log == nullptr) {
        fill(st, *state, nullptr);
        return XR_SUCCESS;
    }
    json logged;
    fill(st, *state, &logged);
    // This has to follow `fill`, which assigns a whole new object to `logged` and would wipe out a
    // key set earlier.
    logged["active"] = st.active;
    // The record keeps one answer per key, so asking again for the same action and subaction path
    // within one record replaces the earlier entry.
    activeRecord(*session).actionStates[recordKey(*session->instance, *action, info->subactionPath)] =
        std::move(logged);
    return XR_SUCCESS;
}

// The part of a boolean, float or vector answer that tells about changes.
template <typename State>
void fillChange(const ActionState& st, State& state) {
    // Pose answers do not come through here, as XrActionStatePose has no fields for changes.
    state.changedSinceLastSync = st.changed;
    state.lastChangeTime = st.lastChange;
}

}  // namespace

XrResult xrGetActionStateBoolean(Session* session, const XrActionStateGetInfo* info, XrActionStateBoolean* state) {
    return answerStateQuery(
        session, info, XR_ACTION_TYPE_BOOLEAN_INPUT, XR_TYPE_ACTION_STATE_BOOLEAN, state,
        [](const ActionState& st, XrActionStateBoolean& out, json* log) {
            // readSources stores a press as 1, so the comparison merely turns the float back into
            // a truth value.
            out.currentState = st.value[0] > 0.5f;
            fillChange(st, out);
            if (log != nullptr)
                *log = json{{"type", "boolean"}, {"state", st.value[0] > 0.5f}, {"changed", st.changed}};
        });
}

XrResult xrGetActionStateFloat(Session* session, const XrActionStateGetInfo* info, XrActionStateFloat* state) {
    return answerStateQuery(session, info, XR_ACTION_TYPE_FLOAT_INPUT, XR_TYPE_ACTION_STATE_FLOAT, state,
                            [](const ActionState& st, XrActionStateFloat& out, json* log) {
                                out.currentState = st.value[0];
                                fillChange(st, out);
                                if (log != nullptr)
                                    *log = json{{"type", "float"}, {"value", st.value[0]}, {"changed", st.changed}};
                            });
}

XrResult xrGetActionStateVector2f(Session* session, const XrActionStateGetInfo* info, XrActionStateVector2f* state) {
    return answerStateQuery(session, info, XR_ACTION_TYPE_VECTOR2F_INPUT, XR_TYPE_ACTION_STATE_VECTOR2F, state,
                            [](const ActionState& st, XrActionStateVector2f& out, json* log) {
                                out.currentState = {st.value[0], st.value[1]};
                                fillChange(st, out);
                                if (log != nullptr)
                                    *log = json{{"type", "vector2f"},
                                                {"value", json::array({st.value[0], st.value[1]})},
                                                {"changed", st.changed}};
                            });
}

// The answer consists of isActive, which answerStateQuery has already written. The pose itself is
// obtained through an action space.
XrResult xrGetActionStatePose(Session* session, const XrActionStateGetInfo* info, XrActionStatePose* state) {
    return answerStateQuery(session, info, XR_ACTION_TYPE_POSE_INPUT, XR_TYPE_ACTION_STATE_POSE, state,
                            [](const ActionState&, XrActionStatePose&, json* log) {
                                if (log != nullptr) *log = json{{"type", "pose"}};
                            });
}

XrResult xrEnumerateBoundSourcesForAction(Session* session, const XrBoundSourcesForActionEnumerateInfo* info,
                                          uint32_t capacity, uint32_t* count, XrPath* sources) {
    if (!typed(info, XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO)) return XR_ERROR_VALIDATION_FAILURE;
    Action* action = getAction(info->action);
    if (action == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!attachedTo(*session, *action)) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    std::vector<XrPath> bound;
    auto it = session->bindings.find(action->handle);
    // An action without bindings is no error: the list stays empty and goes to fillValues like any
    // other. Sources of all user paths are included, since the request has no subaction path to
    // narrow them.
    if (it != session->bindings.end()) bound = it->second;
    return fillValues<XrPath>(capacity, count, sources, bound);
}

XrResult xrGetInputSourceLocalizedName(Session* session, const XrInputSourceLocalizedNameGetInfo* info,
                                       uint32_t capacity, uint32_t* count, char* buffer) {
    if (!typed(info, XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO)) return XR_ERROR_VALIDATION_FAILURE;
    if (info->whichComponents == 0) return XR_ERROR_VALIDATION_FAILURE;
    if (session->attachedSets.empty()) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    const std::string* path = pathString(*session->instance, info->sourcePath);
    if (path == nullptr) return XR_ERROR_PATH_INVALID;
    // Only a source of the controllers' profile has a name.
    const int user = userPathOf(*path);
    // The index is used only for a known user path. A path outside them, or a user path whose
    // profile does not resolve, ends in XR_ERROR_PATH_UNSUPPORTED below.
    const std::string* profilePath =
        user >= 0 ? pathString(*session->instance, session->currentProfile[user]) : nullptr;
    const InteractionProfile* profile = profilePath != nullptr ? findProfile(*profilePath) : nullptr;
    if (profile == nullptr || !profileAccepts(*profile, *path)) return XR_ERROR_PATH_UNSUPPORTED;
    // The order follows the UserPath enum, so a new user path needs its name at the same position
    // here.
    static const char* const userNames[kUserPathCount] = {"Left Hand", "Right Hand", "Head", "Gamepad"};
    std::vector<std::string> parts;
    if (info->whichComponents & XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT) parts.push_back(userNames[user]);
    if (info->whichComponents & XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT) parts.push_back(profile->name);
    if (info->whichComponents & XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT) {
        // Skipping the user path and its slash leaves the rest: "/user/hand/left" has 15
        // characters, so "/user/hand/left/input/x/click" is cut at 16 and gives "input/x/click".
        parts.push_back(path->substr(std::strlen(kUserPathNames[user]) + 1));
    }
    std::string name;
    // The space goes in front of each part but the first, so a single requested component comes
    // out without padding.
    for (const auto& p : parts) name += (name.empty() ? "" : " ") + p;
    return fillString(capacity, count, buffer, name);
}

// ---------------------------------------------------------------------------
// Action spaces

XrResult xrCreateActionSpace(Session* session, const XrActionSpaceCreateInfo* info, XrSpace* out) {
    if (!typed(info, XR_TYPE_ACTION_SPACE_CREATE_INFO) || out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    Action* action = getAction(info->action);
    // The action has to belong to the session's instance, but its set need not be attached yet, so
    // spaces can be created before xrAttachSessionActionSets.
    if (action == nullptr || action->set->instance != session->instance) return XR_ERROR_HANDLE_INVALID;
    if (action->type != XR_ACTION_TYPE_POSE_INPUT) return XR_ERROR_ACTION_TYPE_MISMATCH;
    if (XrResult r = checkSubaction(*session->instance, *action, info->subactionPath); r != XR_SUCCESS) return r;
    if (!validPose(info->poseInActionSpace)) return XR_ERROR_POSE_INVALID;
    if (session->lost) return XR_ERROR_SESSION_LOST;
    auto space = std::make_unique<Space>();
    space->session = session;
    space->isAction = true;
    // The space keeps a handle and not a pointer. actionSpaceHand looks it up again at each use
    // and answers -1 once the action has been destroyed.
    space->action = action->handle;
    space->subactionPath = info->subactionPath;
    space->pose = info->poseInActionSpace;
    uint64_t h = addObject(std::move(space));
    session->spaces.push_back(h);
    *out = toHandle<XrSpace>(h);
    return XR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Haptics: accepted and written to the frame log.

XrResult xrApplyHapticFeedback(Session* session, const XrHapticActionInfo* info, const XrHapticBaseHeader* feedback) {
    if (!typed(info, XR_TYPE_HAPTIC_ACTION_INFO)) return XR_ERROR_VALIDATION_FAILURE;
    Action* action = nullptr;
    if (XrResult r = actionOf(*session, info->action, XR_ACTION_TYPE_VIBRATION_OUTPUT, info->subactionPath, action);
        r != XR_SUCCESS) {
        return r;
    }
    // The header's type has to be confirmed before the cast below, which reads duration, frequency
    // and amplitude beyond the base header.
    if (!typed(feedback, XR_TYPE_HAPTIC_VIBRATION)) return XR_ERROR_VALIDATION_FAILURE;
    if (session->lost) return XR_ERROR_SESSION_LOST;
    if (session->deliveredState != XR_SESSION_STATE_FOCUSED) return XR_SESSION_NOT_FOCUSED;
    // This comes after all other checks, so the application gets the same result codes whether or
    // not a log is kept.
    if (session->log == nullptr) return XR_SUCCESS;
    auto* v = reinterpret_cast<const XrHapticVibration*>(feedback);
    const std::string* sub = pathString(*session->instance, info->subactionPath);
    // Calls are appended, so several in one record all stay, in order, unlike repeated state
    // queries. The list under "bound" may be empty, as an action without sources is still
    // accepted.
    activeRecord(*session).haptics.push_back(json{{"action", action->name},
                                                  {"subaction", sub ? *sub : ""},
                                                  {"bound", sourcesFor(*session, *action, info->subactionPath)},
                                                  {"duration", v->duration},
                                                  {"frequency", v->frequency},
                                                  {"amplitude", v->amplitude}});
    return XR_SUCCESS;
}

// The checks and their order match xrApplyHapticFeedback, so without focus a stop is not logged
// either.
XrResult xrStopHapticFeedback(Session* session, const XrHapticActionInfo* info) {
    if (!typed(info, XR_TYPE_HAPTIC_ACTION_INFO)) return XR_ERROR_VALIDATION_FAILURE;
    Action* action = nullptr;
    if (XrResult r = actionOf(*session, info->action, XR_ACTION_TYPE_VIBRATION_OUTPUT, info->subactionPath, action);
        r != XR_SUCCESS) {
        return r;
    }
    if (session->lost) return XR_ERROR_SESSION_LOST;
    if (session->deliveredState != XR_SESSION_STATE_FOCUSED) return XR_SESSION_NOT_FOCUSED;
    if (session->log == nullptr) return XR_SUCCESS;
    const std::string* sub = pathString(*session->instance, info->subactionPath);
    // Stops share the list with vibrations, which preserves their order relative to each other.
    // The "stop" key tells them apart.
    activeRecord(*session).haptics.push_back(
        json{{"action", action->name}, {"subaction", sub ? *sub : ""}, {"stop", true}});
    return XR_SUCCESS;
}

}  // namespace simxr
