// The recording layer in this test's own process, between a client of
// simxr's (tests/simxr/client.h) and simxr, above the OpenXR core validation
// layer: one instance after another, as an application or a harness makes
// them, each recording checked against what the runtime answered (the
// client's own answers, simxr's frame log and the scenario's model).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/simxr/client.h"
#include "tests/support/recording.h"

namespace {

using nlohmann::json;
using simxr_test::Client;
using simxr_test::ScenarioClient;

// Position and orientation both valid and both tracked. The tests compare a row's flags with this
// whole value, so a missing bit fails as much as an extra one.
constexpr XrSpaceLocationFlags kAllBits =
    XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
    XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
// Nanoseconds in a millisecond, XrTime's unit being the nanosecond. It is a double, so the tests
// cast it to XrTime before doing arithmetic on times, which are too large for a double to hold
// exactly: 50 * static_cast<XrTime>(kMs) is 50000000.
constexpr double kMs = 1e6;
using qmx_test::kRecorderLayer;

// Environment variables set for one test and put back after it.
class ScopedEnvironment {
public:
    // A name may be set more than once, and the last value counts until the destructor runs.
    void set(const std::string& name, const std::string& value) {
        // The first set of a name saves what was there before. Saving again on a second set would
        // keep this object's own earlier value, and the destructor would then leave that behind
        // for the next test.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            // An unset variable is kept as nullopt, apart from one set to an empty string, since
            // the two are put back differently. The text is copied because getenv's pointer may
            // not outlive the setenv that follows.
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Puts back what stood before the first set. Where two of these objects overlap, the one made
    // last has to go first, or the older values return in the wrong order; scoping them as locals
    // gives that order.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The layer closest to the client, the core validation layer below it,
// recording into `output`; set after the client's own environment.
struct Recorded {
    // The tests declare Recorded after ScenarioClient, so it is destroyed first and puts back the
    // values it found when it was made.
    ScopedEnvironment environment;
    std::string output;
    // The pairs of `extra` are applied after the recorder's own, so a test can replace one of
    // those as well as add to them: the layer order test passes its own XR_ENABLE_API_LAYERS this
    // way.
    explicit Recorded(const std::string& into, const std::vector<std::pair<std::string, std::string>>& extra = {})
        : output(into) {
        for (const auto& [name, value] : qmx_test::recorderEnvironment(QMX_RECORDER_LAYER_DIR, output, true)) {
            environment.set(name, value);
        }
        for (const auto& [name, value] : extra) environment.set(name, value);
        // The layer stays mapped from one instance to the next, as in any
        // process (its C++ runtime's symbols keep it), and so do its tables.
        static void* const kept = dlopen(QMX_RECORDER_LAYER_LIBRARY, RTLD_NOW | RTLD_NODELETE);
        // The static above is initialised once in the process, at the first Recorded, and the
        // handle is not closed here. Later objects repeat just this check.
        EXPECT_NE(kept, nullptr) << dlerror();
    }
    // The recording of the n-th instance (from 1).
    std::string folder(int n) const { return n == 1 ? output : output + "/instance_" + std::to_string(n); }
};

// A client's instance up to a session with a stage space. The first
// instance makes the Vulkan device; later ones ask the runtime again for
// their graphics requirements and reuse it.
void startInstance(Client& c) {
    // A failed ASSERT returns from this function but not from the test that called it, which is
    // why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(c.createInstance(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.getSystem());
    // endInstance leaves the Vulkan handles alone, so a non-null vkInstance means that an earlier
    // instance has already made the device.
    if (c.vkInstance == VK_NULL_HANDLE) {
        ASSERT_NO_FATAL_FAILURE(c.createVulkan());
    } else {
        XrGraphicsRequirementsVulkanKHR requirements{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
        // OpenXR wants the graphics requirements asked for on each instance before its session is
        // created; without this call xrCreateSession may answer
        // XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING, even though the device is an old one.
        ASSERT_EQ(c.getRequirements(c.instance, c.system, &requirements), XR_SUCCESS);
        VkPhysicalDevice gpu = VK_NULL_HANDLE;
        ASSERT_EQ(c.getGraphicsDevice(c.instance, c.system, c.vkInstance, &gpu), XR_SUCCESS);
        // The device being reused was made on c.physicalDevice, so the session can take it only if
        // the runtime names that same GPU again.
        ASSERT_EQ(gpu, c.physicalDevice);
    }
    ASSERT_EQ(c.createSession(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.createStage());
}

// A frame with nothing to show: waited, begun and (unless told) ended with
// no layer.
XrFrameState emptyFrame(Client& c, bool end = true) {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    // The checks here are EXPECT because the function returns a value, and gtest's ASSERT macros
    // can return only from a void function. After a failure the caller therefore still gets a
    // state, perhaps one with zero times.
    EXPECT_EQ(xrWaitFrame(c.session, nullptr, &state), XR_SUCCESS);
    const XrResult begun = xrBeginFrame(c.session, nullptr);
    // XR_FRAME_DISCARDED is a success code: it says that the frame begun before this one was not
    // ended. That is what follows a call with `end` false, so both answers are accepted.
    EXPECT_TRUE(begun == XR_SUCCESS || begun == XR_FRAME_DISCARDED) << simxr_test::resultName(begun);
    if (end) {
        XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
        // The frame is ended for the very time the wait predicted. The same time goes back to the
        // caller in the state, and the tests locate their spaces at it.
        info.displayTime = state.predictedDisplayTime;
        info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        EXPECT_EQ(xrEndFrame(c.session, &info), XR_SUCCESS);
    }
    return state;
}

// Polls and runs empty frames until the session is focused.
void focus(Client& c) {
    // The bound turns a session that does not get its focus into a failed assertion after 200
    // rounds instead of a hang.
    for (int i = 0; i < 200 && c.state != XR_SESSION_STATE_FOCUSED; ++i) {
        c.pumpEvents();
        // Frames may be waited for only while the session runs, hence the first test. The state is
        // looked at again because the events just pumped may have brought the focus, and a further
        // frame would then be one more than needed.
        if (c.running && c.state != XR_SESSION_STATE_FOCUSED) emptyFrame(c);
    }
    ASSERT_EQ(c.state, XR_SESSION_STATE_FOCUSED);
}

// Ends the instance; its spaces go with the session unless destroyed first.
void endInstance(Client& c, bool destroySpaces) {
    // Spaces are children of the session, and OpenXR destroys them with it. Callers choose between
    // the two ways so that the recorder meets both explicit and implied destruction.
    if (destroySpaces) {
        for (XrSpace space : {c.handSpace[0], c.handSpace[1], c.stage}) {
            // A test that makes its own spaces leaves the client's hand spaces null, and those are
            // skipped.
            if (space != XR_NULL_HANDLE) {
                EXPECT_EQ(xrDestroySpace(space), XR_SUCCESS);
            }
        }
    }
    // The session goes before its instance, and without xrEndSession, which OpenXR allows.
    EXPECT_EQ(xrDestroySession(c.session), XR_SUCCESS);
    EXPECT_EQ(xrDestroyInstance(c.instance), XR_SUCCESS);
    // The client is used again for the next instance, so what belonged to this one is cleared. The
    // Vulkan handles stay, as startInstance relies on them.
    c.session = XR_NULL_HANDLE;
    c.instance = XR_NULL_HANDLE;
    c.stage = c.handSpace[0] = c.handSpace[1] = XR_NULL_HANDLE;
    c.actionSet = XR_NULL_HANDLE;
    // Were `running` left true, focus() would wait for frames on the next session before it had
    // begun.
    c.running = false;
    // Were the old FOCUSED state left, focus() would return at once for the next instance without
    // having pumped one event.
    c.state = XR_SESSION_STATE_UNKNOWN;
}

// An empty cell reads as 0, so where emptiness means something the tests look at the text first.
// Several tests compare the result exactly with the runtime's float, which holds only if the file
// has enough digits to give the same float back.
float cellFloat(const qmx_test::CsvTable& t, size_t row, const char* column) {
    return std::strtof(t.at(row, column).c_str(), nullptr);
}
// Wide enough for times in nanoseconds. As with cellFloat, an empty cell gives 0.
long long cellInt(const qmx_test::CsvTable& t, size_t row, const char* column) {
    return std::strtoll(t.at(row, column).c_str(), nullptr, 10);
}

// An action of its own making: a pose or a boolean, bound as given.
struct ActionSpec {
    // Serves as both the action's name and its localized name, so it has to keep to the characters
    // OpenXR allows in an action name.
    const char* name;
    XrActionType type;
    std::vector<std::pair<const char*, const char*>> bindings;  // profile, path
};

// The actions of `specs`, created in that order in one set, suggested and
// attached to the session.
std::vector<XrAction> makeActions(Client& c, const std::vector<ActionSpec>& specs) {
    XrActionSetCreateInfo si{XR_TYPE_ACTION_SET_CREATE_INFO};
    std::strcpy(si.actionSetName, "recorded");
    std::strcpy(si.localizedActionSetName, "Recorded");
    // The set is kept in the client rather than returned; the attach below takes it from there.
    EXPECT_EQ(xrCreateActionSet(c.instance, &si, &c.actionSet), XR_SUCCESS);
    c.handPath[0] = c.path("/user/hand/left");
    c.handPath[1] = c.path("/user/hand/right");
    std::vector<XrAction> actions;
    // Bindings are gathered by profile because a later xrSuggestInteractionProfileBindings for a
    // profile replaces the earlier one. Suggesting them action by action would leave a profile
    // with the bindings of its last action alone.
    std::map<std::string, std::vector<XrActionSuggestedBinding>> byProfile;
    for (const ActionSpec& spec : specs) {
        XrActionCreateInfo ai{XR_TYPE_ACTION_CREATE_INFO};
        std::strcpy(ai.actionName, spec.name);
        std::strcpy(ai.localizedActionName, spec.name);
        ai.actionType = spec.type;
        XrAction action = XR_NULL_HANDLE;
        EXPECT_EQ(xrCreateAction(c.actionSet, &ai, &action), XR_SUCCESS) << spec.name;
        actions.push_back(action);
        for (const auto& [profile, path] : spec.bindings) byProfile[profile].push_back({action, c.path(path)});
    }
    for (const auto& [profile, bindings] : byProfile) {
        XrInteractionProfileSuggestedBinding sb{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
        sb.interactionProfile = c.path(profile.c_str());
        sb.countSuggestedBindings = static_cast<uint32_t>(bindings.size());
        // Points into the map's own vector, which is no longer changed by now and outlives the
        // call.
        sb.suggestedBindings = bindings.data();
        EXPECT_EQ(xrSuggestInteractionProfileBindings(c.instance, &sb), XR_SUCCESS) << profile;
    }
    // Attaching comes last: once a set is attached its actions are fixed, and further suggestions
    // are refused. A session takes one attach, so makeActions can be called once for each session.
    XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    attach.countActionSets = 1;
    attach.actionSets = &c.actionSet;
    EXPECT_EQ(xrAttachSessionActionSets(c.session, &attach), XR_SUCCESS);
    // In the order of `specs`, by which callers pick their actions out again.
    return actions;
}

XrSpace actionSpace(XrSession session, XrAction action) {
    XrActionSpaceCreateInfo ci{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    ci.action = action;
    // The rest of the pose is zero, and a quaternion of four zeros is not a rotation: the runtime
    // would refuse it with XR_ERROR_POSE_INVALID. No subaction path is given either, so the space
    // itself does not say which hand it belongs to.
    ci.poseInActionSpace.orientation.w = 1;
    XrSpace space = XR_NULL_HANDLE;
    EXPECT_EQ(xrCreateActionSpace(session, &ci, &space), XR_SUCCESS);
    return space;
}

// No XrSpaceVelocity is chained here, so these locates ask for no velocity. A test that wants one
// calls xrLocateSpace itself.
XrSpaceLocation locate(XrSpace space, XrSpace base, XrTime time) {
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    EXPECT_EQ(xrLocateSpace(space, base, time, &location), XR_SUCCESS);
    return location;
}

constexpr const char* kTouch = "/interaction_profiles/oculus/touch_controller";
constexpr const char* kIndex = "/interaction_profiles/valve/index_controller";

// ---- a second instance, and the tables' slots

TEST(RecorderInstances, ASecondInstanceIsRecordedThroughItsOwnTables) {
    // The runtime, loaded anew for each instance, hands out the same handle
    // values again: instance 2 makes its actions and spaces in the other
    // order, so each of its handles is one that named something else before.
    ScenarioClient sc(simxr_test::fastScenario({{"events",
                                                 {{{"frame", 4}, {"press", "/user/hand/right/input/a/click"}},
                                                  {{"frame", 8}, {"release", "/user/hand/right/input/a/click"}}}}}));
    // The client comes before Recorded, whose environment has to be set on top of the client's
    // own.
    Client& c = sc.client;
    Recorded recorded(sc.dir.file("recording"));
    const ActionSpec hands[] = {
        {"hand_pose_l", XR_ACTION_TYPE_POSE_INPUT, {{kTouch, "/user/hand/left/input/grip/pose"}}},
        {"hand_pose_r", XR_ACTION_TYPE_POSE_INPUT, {{kTouch, "/user/hand/right/input/grip/pose"}}},
    };
    const ActionSpec button{"start_test", XR_ACTION_TYPE_BOOLEAN_INPUT, {{kTouch, "/user/hand/right/input/a/click"}}};
    for (int instance = 1; instance <= 2; ++instance) {
        SCOPED_TRACE("instance " + std::to_string(instance));
        ASSERT_NO_FATAL_FAILURE(startInstance(c));
        const bool reversed = instance == 2;
        // The first instance makes left, right, button and the second button, right, left, so the
        // first and last places change meaning between the two.
        const std::vector<ActionSpec> specs = reversed ? std::vector<ActionSpec>{button, hands[1], hands[0]}
                                                       : std::vector<ActionSpec>{hands[0], hands[1], button};
        const std::vector<XrAction> actions = makeActions(c, specs);
        // Undoes the order above. The button is at 2, then at 0; the left hand is at 0, then at 2;
        // the right hand is at 1 both times.
        const XrAction start = reversed ? actions[0] : actions[2];
        const XrAction pose[2] = {reversed ? actions[2] : actions[0], actions[1]};
        XrSpace spaces[2];
        for (int i = 0; i < 2; ++i) {
            // The spaces too are made right hand first in the second instance, yet stored by hand,
            // so the locates below run left, then right in both.
            const int hand = reversed ? 1 - i : i;
            spaces[hand] = actionSpace(c.session, pose[hand]);
        }
        ASSERT_NO_FATAL_FAILURE(focus(c));
        // Twelve frames with two locates in each make the 24 pose rows expected of each instance.
        for (int frame = 0; frame < 12; ++frame) {
            const XrFrameState state = emptyFrame(c);
            c.syncActions();
            XrActionStateGetInfo gi{XR_TYPE_ACTION_STATE_GET_INFO};
            gi.action = start;
            XrActionStateBoolean a{XR_TYPE_ACTION_STATE_BOOLEAN};
            EXPECT_EQ(xrGetActionStateBoolean(c.session, &gi, &a), XR_SUCCESS);
            for (XrSpace space : spaces) locate(space, c.stage, state.predictedDisplayTime);
        }
        // The spaces are left to the session's end, the actions to the
        // instance's.
        endInstance(c, false);
    }
    // What the core validation layer wrote over both instances; an empty text means it found
    // nothing to object to in the calls that reached it.
    EXPECT_EQ(c.xrValidationOutput(), "");

    for (int instance = 1; instance <= 2; ++instance) {
        SCOPED_TRACE("instance " + std::to_string(instance));
        const qmx_test::Recording rec = qmx_test::readRecording(recorded.folder(instance));
        ASSERT_FALSE(rec.header.is_null()) << recorded.folder(instance);
        EXPECT_EQ(rec.header["untracked"], 0);
        ASSERT_FALSE(rec.actions.rows.empty());
        std::vector<std::string> presses;
        for (size_t i = 0; i < rec.actions.rows.size(); ++i) {
            // A name left over from the first instance would show here, where the same handle
            // value could have stood for one of the pose actions.
            EXPECT_EQ(rec.actions.at(i, "action"), "start_test");
            // Reduces a row for each frame to the moments of change: "1" for the press, then "0"
            // for the release. A change that was missed, doubled or out of order makes the list
            // differ.
            if (rec.actions.at(i, "changed") == "1") presses.push_back(rec.actions.at(i, "state"));
        }
        EXPECT_EQ(presses, (std::vector<std::string>{"1", "0"}));
        // Each hand where simxr keeps it (left at x -0.2, right at +0.2).
        ASSERT_EQ(rec.poses.rows.size(), 24u);
        for (size_t i = 0; i < rec.poses.rows.size(); ++i) {
            EXPECT_EQ(rec.poses.at(i, "space"), "grip") << "row " << i;
            const float x = cellFloat(rec.poses, i, "px");
            // The sign of x comes from the runtime's answer and the hand's name from the
            // recorder's tables, so a handle resolved through the wrong instance's entry makes the
            // two disagree.
            EXPECT_EQ(rec.poses.at(i, "hand"), x < 0 ? "left" : "right") << "row " << i << " at x " << x;
            EXPECT_EQ(cellInt(rec.poses, i, "flags"), kAllBits) << "row " << i;
        }
    }
}

TEST(RecorderInstances, DestroyedObjectsFreeTheirSlotsAndThe130thInstanceRecords) {
    ScenarioClient sc(simxr_test::fastScenario());
    Client& c = sc.client;
    Recorded recorded(sc.dir.file("recording"));
    constexpr int kInstances = 130;
    for (int instance = 1; instance <= kInstances; ++instance) {
        SCOPED_TRACE("instance " + std::to_string(instance));
        ASSERT_NO_FATAL_FAILURE(startInstance(c));
        // Once is enough for the churn of objects; the other instances test the turnover of
        // instances and sessions.
        if (instance == 1) {
            // Many more actions and spaces than the tables hold, one after
            // the other, each destroyed before the next.
            XrActionSetCreateInfo si{XR_TYPE_ACTION_SET_CREATE_INFO};
            std::strcpy(si.actionSetName, "passing");
            std::strcpy(si.localizedActionSetName, "Passing");
            XrActionSet passing = XR_NULL_HANDLE;
            ASSERT_EQ(xrCreateActionSet(c.instance, &si, &passing), XR_SUCCESS);
            for (int i = 0; i < 600; ++i) {
                XrActionCreateInfo ai{XR_TYPE_ACTION_CREATE_INFO};
                // A fresh number for each action, so that none shares its name with another in the
                // same set.
                std::snprintf(ai.actionName, sizeof ai.actionName, "passing_%d", i);
                std::snprintf(ai.localizedActionName, sizeof ai.localizedActionName, "Passing %d", i);
                ai.actionType = XR_ACTION_TYPE_POSE_INPUT;
                XrAction action = XR_NULL_HANDLE;
                ASSERT_EQ(xrCreateAction(passing, &ai, &action), XR_SUCCESS);
                ASSERT_EQ(xrDestroyAction(action), XR_SUCCESS);
                // The action above is destroyed before this space is made, so at most one passing
                // object of each kind lives at a time.
                const XrSpace space = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
                ASSERT_EQ(xrDestroySpace(space), XR_SUCCESS);
            }
            ASSERT_EQ(xrDestroyActionSet(passing), XR_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(c.createActions({kTouch}));
        ASSERT_NO_FATAL_FAILURE(focus(c));
        // One frame beyond the focusing, with both hands located in it: that gives the two rows
        // checked for each recording.
        const XrFrameState state = emptyFrame(c);
        c.syncActions();
        for (XrSpace space : c.handSpace) locate(space, c.stage, state.predictedDisplayTime);
        // Half leave their spaces to the session's end.
        endInstance(c, instance % 2 == 0);
    }
    EXPECT_EQ(c.xrValidationOutput(), "");

    // The first, the 65th and the last. 1 and 65 are odd and left their spaces to the session,
    // while 130 destroyed them, so both ways of ending are looked at, as is the first recording's
    // different folder.
    for (const int instance : {1, kInstances / 2, kInstances}) {
        SCOPED_TRACE("instance " + std::to_string(instance));
        const qmx_test::Recording rec = qmx_test::readRecording(recorded.folder(instance));
        ASSERT_FALSE(rec.header.is_null()) << recorded.folder(instance);
        EXPECT_EQ(rec.header["untracked"], 0);
        ASSERT_EQ(rec.poses.rows.size(), 2u);
        EXPECT_EQ(rec.poses.at(0, "hand"), "left");
        EXPECT_EQ(rec.poses.at(1, "hand"), "right");
        for (size_t row = 0; row < 2; ++row) {
            EXPECT_EQ(rec.poses.at(row, "space"), "grip");
            EXPECT_EQ(cellInt(rec.poses, row, "flags"), kAllBits);
            // Exact equality is meant: the file's text has to give back the very float nearest to
            // 0.2.
            EXPECT_EQ(cellFloat(rec.poses, row, "px"), row == 0 ? -0.2f : 0.2f) << "simxr's default hands";
        }
        ASSERT_TRUE(rec.header["base_spaces"].is_array());
        ASSERT_EQ(rec.header["base_spaces"].size(), 1u);
        // Both hands were located against the same stage, so the header lists it once and not once
        // for each locate.
        EXPECT_EQ(rec.header["base_spaces"][0]["type"], "STAGE");
    }
}

// ---- base spaces

TEST(RecorderBaseSpaces, EachRowNamesItsBaseSpaceAndTheHeaderListsEachOnce) {
    // Each hand located against STAGE, LOCAL, a LOCAL made a second time,
    // a STAGE offset by a metre and the other hand: five spaces, four
    // descriptions, in the order of their first use.
    ScenarioClient sc(simxr_test::fastScenario({{"head", {{"position", {0.1, 1.6, 0.2}}}}}));
    Client& c = sc.client;
    Recorded recorded(sc.dir.file("recording"));
    ASSERT_NO_FATAL_FAILURE(startInstance(c));
    ASSERT_NO_FATAL_FAILURE(c.createActions({kTouch}));
    // A space to locate against, with its description. A null entry marks one that repeats the
    // description before it and so gets no entry of its own in the header.
    struct Base {
        XrSpace space;
        json entry;  // as the header must list it
    };
    // The pose as the header writes it, with the quaternion in the order x, y, z, w.
    const json identity = {{"position", {0, 0, 0}}, {"orientation", {0, 0, 0, 1}}};
    const std::vector<Base> bases = {
        {c.stage, {{"kind", "reference"}, {"type", "STAGE"}, {"pose", identity}}},
        {c.referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL),
         {{"kind", "reference"}, {"type", "LOCAL"}, {"pose", identity}}},
        {c.referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL), nullptr},  // the same as the last
        {c.referenceSpace(XR_REFERENCE_SPACE_TYPE_STAGE, {0, 0, 1}),
         {{"kind", "reference"},
          {"type", "STAGE"},
          {"pose", {{"position", {0, 0, 1}}, {"orientation", {0, 0, 0, 1}}}}}},
        {c.handSpace[1], {{"kind", "action"}, {"action", "grip_pose_r"}, {"subaction", ""}, {"pose", identity}}},
    };
    ASSERT_NO_FATAL_FAILURE(focus(c));
    struct Located {
        size_t base;
        int hand;
        XrSpaceLocation location;
    };
    // The runtime's answers in the order of the calls, which the recording's rows have to match
    // one for one: 10 frames, 5 bases and 2 hands make 100.
    std::vector<Located> located;
    for (int frame = 0; frame < 10; ++frame) {
        const XrFrameState state = emptyFrame(c);
        c.syncActions();
        for (size_t b = 0; b < bases.size(); ++b) {
            for (int hand = 0; hand < 2; ++hand) {
                located.push_back({b, hand, locate(c.handSpace[hand], bases[b].space, state.predictedDisplayTime)});
            }
        }
    }
    // The recording is read after the client has been torn down, here as in the other tests, when
    // the recorder has seen the instance end.
    c.destroyExpectingSilence();

    const qmx_test::Recording rec = qmx_test::readRecording(recorded.output);
    ASSERT_FALSE(rec.header.is_null());
    json expected = json::array();
    for (const Base& b : bases) {
        if (b.entry.is_null()) continue;
        json entry = b.entry;
        // The id is the entry's place in the list, taken before it is added: 0, 1, 2 and 3, with
        // the repeated LOCAL passed over.
        entry["id"] = expected.size();
        expected.push_back(entry);
    }
    EXPECT_EQ(rec.header["base_spaces"], expected);
    // From the index in `bases` to the id in the header. Bases 1 and 2 are separate handles with
    // the same description, so both map to id 1.
    const size_t idOf[] = {0, 1, 1, 2, 3};
    ASSERT_EQ(rec.poses.rows.size(), located.size());
    for (size_t i = 0; i < located.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const Located& l = located[i];
        EXPECT_EQ(rec.poses.at(i, "base"), std::to_string(idOf[l.base]));
        EXPECT_EQ(rec.poses.at(i, "hand"), l.hand == 0 ? "left" : "right");
        EXPECT_EQ(cellInt(rec.poses, i, "flags"), static_cast<long long>(l.location.locationFlags));
        // Compared without tolerance, since the recorder has to pass on the answer the application
        // got and not one near it.
        EXPECT_EQ(cellFloat(rec.poses, i, "px"), l.location.pose.position.x);
        EXPECT_EQ(cellFloat(rec.poses, i, "py"), l.location.pose.position.y);
        EXPECT_EQ(cellFloat(rec.poses, i, "pz"), l.location.pose.position.z);
    }
    // The right hand in its own space is at the origin; in STAGE a metre
    // behind the offset one.
    for (size_t i = 0; i < located.size(); ++i) {
        if (located[i].base == 4 && located[i].hand == 1) {
            EXPECT_EQ(cellFloat(rec.poses, i, "px"), 0.0f);
        }
        if (located[i].base == 3) {
            // Within a frame the rows go by base and then hand, so a row of base 3 stands at 6
            // plus the hand, and six rows earlier is the same hand in STAGE: row 17 goes with row
            // 11. The offset space's origin lies at z = 1, so z reads 1 less there. The
            // subtraction may round, hence the tolerance of EXPECT_FLOAT_EQ.
            EXPECT_FLOAT_EQ(cellFloat(rec.poses, i, "pz"), cellFloat(rec.poses, i - 6, "pz") - 1);
        }
    }
}

}  // namespace

namespace {

// ---- every column against simxr's frame log

TEST(RecorderTruth, EveryColumnEqualsWhatSimxrAnswered) {
    // Moving and jittering hands with velocities, a jittering head located
    // in two spaces, frames with and without a layer, one frame never ended
    // and one whose end failed.
    constexpr int kFrames = 40, kNotEnded = 12, kEndFails = 20;
    // The scenario chooses the failing xrEndFrame by a call number derived from kEndFails, while
    // the loop below expects the failure at i == kEndFails. The two meet only for a certain number
    // of calls before it: the frames of focus() end with one each, and frame kNotEnded makes none.
    // A change to either needs this number looked at again.
    ScenarioClient sc(simxr_test::fastScenario({
        {"prediction", {{"lag_ms", 10}}},
        {"head", {{"jitter_mm", 0.4}, {"jitter_shape", "gaussian"}, {"orientation_jitter_deg", 0.1}, {"seed", 5}}},
        {"left", {{"path", {{0, -0.2, 1.1, -0.35}, {90, 0.3, 1.2, -0.35}}}, {"interpolate", true}}},
        {"right", {{"jitter_mm", 0.5}, {"jitter_shape", "gaussian"}, {"seed", 9}, {"drift_mm_per_min", {6, 0, 0}}}},
        {"faults", {{{"function", "xrEndFrame"}, {"result", "XR_ERROR_RUNTIME_FAILURE"}, {"call", kEndFails + 1}}}},
    }));
    Client& c = sc.client;
    Recorded recorded(sc.dir.file("recording"));
    ASSERT_NO_FATAL_FAILURE(startInstance(c));
    ASSERT_NO_FATAL_FAILURE(c.createSwapchain());
    ASSERT_NO_FATAL_FAILURE(c.createActions({kTouch}));
    const XrSpace local = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    ASSERT_NO_FATAL_FAILURE(focus(c));
    for (int i = 0; i < kFrames; ++i) {
        XrTime time = 0;
        // Both special frames have even numbers, so the one after each is odd and goes through
        // emptyFrame, which accepts the XR_FRAME_DISCARDED that an unended frame brings.
        if (i == kNotEnded || i == kEndFails) {
            time = emptyFrame(c, false).predictedDisplayTime;
            XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
            info.displayTime = time;
            info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
            if (i == kEndFails) {
                EXPECT_EQ(xrEndFrame(c.session, &info), XR_ERROR_RUNTIME_FAILURE);
            }
        } else if (i % 2 == 0) {
            const Client::Frame f = c.frame();  // renders: one layer, and the views in the stage
            // A frame that was not rendered would have no layer, and the counts expected below
            // would not hold.
            ASSERT_TRUE(f.rendered);
            time = f.state.predictedDisplayTime;
        } else {
            time = emptyFrame(c).predictedDisplayTime;
        }
        c.syncActions();
        XrSpaceVelocity velocity{XR_TYPE_SPACE_VELOCITY};
        // The velocity is chained to this locate alone, once in each frame, which is why kFrames
        // velocities are expected at the end.
        XrSpaceLocation left{XR_TYPE_SPACE_LOCATION, &velocity};
        EXPECT_EQ(xrLocateSpace(c.handSpace[0], c.stage, time, &left), XR_SUCCESS);
        locate(c.handSpace[1], c.stage, time);
        locate(c.handSpace[0], local, time);
        for (const XrSpace base : {view, c.stage}) {
            XrViewLocateInfo li{XR_TYPE_VIEW_LOCATE_INFO};
            li.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
            li.displayTime = time;
            li.space = base;
            XrViewState state{XR_TYPE_VIEW_STATE};
            XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
            uint32_t count = 0;
            // The first half of OpenXR's usual pair of calls: with a capacity of 0 the runtime
            // gives just the number of views.
            EXPECT_EQ(xrLocateViews(c.session, &li, &state, 0, &count, nullptr), XR_SUCCESS);  // not recorded
            EXPECT_EQ(xrLocateViews(c.session, &li, &state, 2, &count, views), XR_SUCCESS);
        }
    }
    c.destroyExpectingSilence();
    const auto log = simxr_test::readLog(sc.logFile());
    const qmx_test::Recording rec = qmx_test::readRecording(recorded.output);
    ASSERT_FALSE(rec.header.is_null());
    EXPECT_EQ(rec.header["clock"], "XR_KHR_convert_timespec_time");

    // Frames: one row per line of the log, ended or not, with its layers.
    ASSERT_EQ(rec.frames.rows.size(), log.size());
    std::map<long long, size_t> frameRow;
    // Rows are found by frame number, so the checks do not depend on the order in which the
    // recorder wrote them.
    for (size_t i = 0; i < rec.frames.rows.size(); ++i) frameRow[cellInt(rec.frames, i, "frame")] = i;
    for (const json& line : log) {
        const long long frame = line["frame"].get<long long>();
        SCOPED_TRACE("frame " + std::to_string(frame));
        // Needed before the [] below, which would add a missing frame with row 0 and compare the
        // wrong row.
        ASSERT_TRUE(frameRow.contains(frame)) << "no row";
        const size_t row = frameRow[frame];
        EXPECT_EQ(cellInt(rec.frames, row, "display_time_ns"), line["display_time"].get<long long>());
        EXPECT_EQ(rec.frames.at(row, "should_render"), line["should_render"].get<bool>() ? "1" : "0");
        // "0" is XR_SUCCESS. A frame never ended has an empty cell and a failed end has its error
        // code, so both count as not ended, as in simxr's log.
        EXPECT_EQ(rec.frames.at(row, "end_result") == "0", line["ended"].get<bool>());
        if (line["ended"].get<bool>()) {
            EXPECT_EQ(cellInt(rec.frames, row, "layers"), static_cast<long long>(line["layers"].size()));
        }
    }
    // Frames are numbered from 0, so a place in the log is also a frame number. With 3 frames of
    // focusing the log has 43 lines, firstFrame is 3, the frame never ended is 15 and the one
    // whose end failed is 23.
    const size_t firstFrame = log.size() - kFrames;  // those of the focusing come first
    EXPECT_EQ(rec.frames.at(frameRow[firstFrame + kNotEnded], "end_result"), "") << "never ended";
    EXPECT_EQ(rec.frames.at(frameRow[firstFrame + kNotEnded], "layers"), "");
    EXPECT_EQ(rec.frames.at(frameRow[firstFrame + kEndFails], "end_result"), std::to_string(XR_ERROR_RUNTIME_FAILURE));
    // Frame 2 of the loop is even and was rendered with one layer; frame 1 is odd and was ended
    // with none.
    EXPECT_EQ(rec.frames.at(frameRow[firstFrame + 2], "layers"), "1");
    EXPECT_EQ(rec.frames.at(frameRow[firstFrame + 1], "layers"), "0");

    // Poses and views: each answer of the log, column for column.
    const qmx_test::RowsAsLogged rows = qmx_test::expectRowsAsLogged(rec, log);
    // The number of rows matched against the log has to be the whole table, so no pose row is left
    // without an answer behind it.
    EXPECT_EQ(rows.poses, rec.poses.rows.size());
    EXPECT_EQ(rows.velocities, static_cast<size_t>(kFrames));
    // 0.5 m in 90 frames at 90 Hz: the model's velocity.
    for (size_t i = 0; i < rec.poses.rows.size(); ++i) {
        // Looks at the text, because cellFloat would turn an empty cell into a velocity of 0.
        if (!rec.poses.at(i, "vx").empty()) {
            EXPECT_NEAR(cellFloat(rec.poses, i, "vx"), 0.5, 1e-4) << "row " << i;
        }
    }
    // A tenth of the calls may be further off, as the scheduler can step in between the recorder
    // and the runtime. With 120 poses, 108 have to be close.
    EXPECT_GE(rows.closePoseCalls, rows.poses * 9 / 10) << "call times within 0.1 ms of the runtime's";
    EXPECT_EQ(rows.views, rec.views.rows.size());
    // A call to xrLocateViews gives two rows, one for each eye, so the calls are half the rows.
    EXPECT_GE(rows.closeViewCalls, rows.views / 2 * 9 / 10) << "call times within 0.1 ms of the runtime's";
    EXPECT_EQ(rec.header["streams"]["views"]["records"], rec.views.rows.size());
}

// ---- the prediction error

struct LateRow {
    float first[3];
    std::optional<std::array<float, 3>> late;  // none: unavailable
    // Whether a late locate was made at all. With `made` true and `late` empty, it was made but
    // brought no position.
    bool made;
};

// The rows of one hand in file order, so the i-th belongs to the i-th locate of that hand and can
// be set beside the times the test kept.
std::vector<LateRow> lateRows(const qmx_test::CsvTable& t, const std::string& hand) {
    std::vector<LateRow> rows;
    for (size_t i = 0; i < t.rows.size(); ++i) {
        if (t.at(i, "hand") != hand) continue;
        LateRow r{{cellFloat(t, i, "px"), cellFloat(t, i, "py"), cellFloat(t, i, "pz")},
                  std::nullopt,
                  !t.at(i, "late_result").empty()};
        // An empty late_result means there was no late locate, so the late cells are not read.
        // Where there was one, the word "unavailable" is kept apart from a number, since cellFloat
        // would make it 0.
        if (r.made && t.at(i, "late_px") != "unavailable") {
            r.late = std::array<float, 3>{cellFloat(t, i, "late_px"), cellFloat(t, i, "late_py"),
                                          cellFloat(t, i, "late_pz")};
        }
        rows.push_back(r);
    }
    return rows;
}

TEST(RecorderPrediction, LateAnswersGiveTheModelsPredictionError) {
    // A predictor with 10 ms of lag: a hand moving at 0.5 m/s is answered
    // 5.0 mm behind, a hand at rest exactly; without history a past time
    // has no position.
    struct Case {
        const char* name;
        json history;  // null: unbounded
        bool available;
    };
    // Null leaves history_ms out of the scenario, while 0 is written into it: the difference
    // between keeping every past time and keeping none.
    const Case cases[] = {{"history", nullptr, true}, {"no history", 0, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        json prediction = {{"lag_ms", 10}};
        if (!k.history.is_null()) prediction["history_ms"] = k.history;
        ScenarioClient sc(simxr_test::fastScenario({
            {"prediction", prediction},
            {"right", {{"path", {{0, 0.2, 1.1, -0.35}, {900, 5.2, 1.1, -0.35}}}, {"interpolate", true}}},
        }));
        Client& c = sc.client;
        Recorded recorded(sc.dir.file("recording"), {{"QMX_RECORDER_PREDICTION", "1"}});
        ASSERT_NO_FATAL_FAILURE(startInstance(c));
        ASSERT_NO_FATAL_FAILURE(c.createActions({kTouch}));
        ASSERT_NO_FATAL_FAILURE(focus(c));
        // Declared outside the loop because the last frame's time and period are needed afterwards
        // to work out which late locates were due.
        XrFrameState state{};
        std::vector<XrTime> times;
        for (int i = 0; i < 30; ++i) {
            state = emptyFrame(c);
            c.syncActions();
            for (XrSpace hand : c.handSpace) locate(hand, c.stage, state.predictedDisplayTime);
            times.push_back(state.predictedDisplayTime);
        }
        c.destroyExpectingSilence();
        // Due before the session ended: 50 ms before the last frame's period began.
        const XrTime due = state.predictedDisplayTime - state.predictedDisplayPeriod - 50 * static_cast<XrTime>(kMs);

        const qmx_test::Recording rec = qmx_test::readRecording(recorded.output);
        ASSERT_FALSE(rec.header.is_null());
        EXPECT_EQ(rec.header["prediction"], json({{"enabled", true}, {"delay_ms", 50}}));
        for (const char* hand : {"left", "right"}) {
            SCOPED_TRACE(hand);
            const std::vector<LateRow> rows = lateRows(rec.poses, hand);
            // A row for each locate, whether or not its late one was made; the comparison by index
            // below depends on it.
            ASSERT_EQ(rows.size(), times.size());
            size_t made = 0;
            for (size_t i = 0; i < rows.size(); ++i) {
                SCOPED_TRACE("locate " + std::to_string(i));
                // Tested both ways: a locate that was due and not made fails, and so does one made
                // too early.
                EXPECT_EQ(rows[i].made, times[i] <= due) << "late locates are made once due, and only then";
                if (!rows[i].made) continue;
                ++made;
                ASSERT_EQ(rows[i].late.has_value(), k.available) << "unavailable only without history";
                if (!k.available) continue;
                const float error =
                    std::hypot((*rows[i].late)[0] - rows[i].first[0], (*rows[i].late)[1] - rows[i].first[1],
                               (*rows[i].late)[2] - rows[i].first[2]);
                // The right hand covers 5 m in 900 frames, which at 90 Hz is 10 s, so 0.5 m/s;
                // over 10 ms of lag that makes 5 mm. The left hand does not move and should show
                // no error.
                EXPECT_NEAR(error * 1000, std::string(hand) == "right" ? 5.0 : 0.0, 0.005) << "mm";
            }
            // Keeps the loop from passing with nothing compared. At 90 Hz the limit lies 50 ms and
            // one period of 11.1 ms before the last time, about 5.5 periods, so the last 6 of the
            // 30 locates are not due and 24 are.
            EXPECT_GE(made, 20u);
        }
    }
}

TEST(RecorderPrediction, ASpaceDestroyedBeforeItsLateLocateIsNeverLocatedAgain) {
    ScenarioClient sc(simxr_test::fastScenario());
    Client& c = sc.client;
    Recorded recorded(sc.dir.file("recording"), {{"QMX_RECORDER_PREDICTION", "1"}});
    ASSERT_NO_FATAL_FAILURE(startInstance(c));
    ASSERT_NO_FATAL_FAILURE(c.createActions({kTouch}));
    ASSERT_NO_FATAL_FAILURE(focus(c));
    size_t gone = 0;
    for (int i = 0; i < 40; ++i) {
        const XrFrameState state = emptyFrame(c);
        c.syncActions();
        // This space lives to the end of the session and shows that late locates do take place in
        // this run, without which the empty cells of the left hand would prove nothing.
        locate(c.handSpace[1], c.stage, state.predictedDisplayTime);
        // Another space of the left hand, and a base made for the one
        // locate: both go at once, long before the time lies 50 ms back.
        const XrSpace hand = actionSpace(c.session, c.gripPose[0]);
        const XrSpace base = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
        // Even frames locate against the stage and lose the hand's space first; odd ones locate
        // against the short-lived base and lose that first. Either end of a locate may thus be the
        // one that goes.
        locate(hand, i % 2 == 0 ? c.stage : base, state.predictedDisplayTime);
        EXPECT_EQ(xrDestroySpace(i % 2 == 0 ? hand : base), XR_SUCCESS);
        EXPECT_EQ(xrDestroySpace(i % 2 == 0 ? base : hand), XR_SUCCESS);
        ++gone;
    }
    // The core validation layer below the recorder would name a locate of
    // a destroyed space.
    c.destroyExpectingSilence();
    const qmx_test::Recording rec = qmx_test::readRecording(recorded.output);
    size_t rightMade = 0, leftRows = 0;
    for (size_t i = 0; i < rec.poses.rows.size(); ++i) {
        if (rec.poses.at(i, "hand") == "left") {
            ++leftRows;
            // The row itself stays, with the first answer in it; just its late part is left blank.
            EXPECT_EQ(rec.poses.at(i, "late_result"), "") << "row " << i << ": a destroyed space was located";
        } else if (!rec.poses.at(i, "late_result").empty()) {
            EXPECT_EQ(rec.poses.at(i, "late_result"), "0") << "row " << i;
            ++rightMade;
        }
    }
    // One row for each locate of the left hand, so the destroyed spaces took none of the recorded
    // answers with them.
    EXPECT_EQ(leftRows, gone);
    // By the same reckoning as for the 30 frames above, the last 6 of 40 locates are not yet due,
    // which leaves 34.
    EXPECT_GE(rightMade, 30u) << "the space that stayed is located late";
}

// ---- the clock and the layers around the recorder

TEST(RecorderClock, CallTimesComeThroughTheRuntimesConversionAndTheApplicationSeesNoChange) {
    struct Case {
        const char* name;
        bool applicationEnables;
        bool runtimeWithholds;
        // What the header should give for each; a null json means that there was no clock to name.
        json clock, enabledBy;
    };
    const Case cases[] = {
        {"the layer enables it", false, false, "XR_KHR_convert_timespec_time", "recorder"},
        {"the application enables it", true, false, "XR_KHR_convert_timespec_time", "application"},
        {"the runtime lacks it", false, true, nullptr, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        json scenario = simxr_test::fastScenario();
        if (k.runtimeWithholds) scenario["withheld_extensions"] = {"XR_KHR_convert_timespec_time"};
        ScenarioClient sc(scenario);
        Client& c = sc.client;
        Recorded recorded(sc.dir.file("recording"));
        std::vector<const char*> extensions = {XR_KHR_VULKAN_ENABLE_EXTENSION_NAME};
        if (k.applicationEnables) extensions.push_back(XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME);
        // Filled in here and not by the client, as the cases differ in the extensions they enable.
        // The same structure makes both instances below, so the recorder is the one difference
        // between them.
        XrInstanceCreateInfo ci{XR_TYPE_INSTANCE_CREATE_INFO};
        std::strcpy(ci.applicationInfo.applicationName, "clock client");
        ci.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 20);
        ci.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        ci.enabledExtensionNames = extensions.data();
        // What the application is told of the conversion: without the
        // recorder, as the layers below it and the runtime say; with it the
        // same, and where the recorder enabled the extension for itself,
        // what OpenXR says of an extension the application did not enable.
        const auto askConversion = [&](XrInstance instance) {
            PFN_xrVoidFunction convert = nullptr;
            const XrResult asked = xrGetInstanceProcAddr(instance, "xrConvertTimespecTimeToTimeKHR", &convert);
            return std::pair{asked, convert != nullptr};
        };
        std::pair<XrResult, bool> withoutRecorder{};
        {
            // Lives to the end of this block, where the recorder's own list of layers comes back
            // in time for the second instance.
            ScopedEnvironment alone;
            alone.set("XR_ENABLE_API_LAYERS", simxr_test::kXrValidationLayer);
            XrInstance plain = XR_NULL_HANDLE;
            ASSERT_EQ(xrCreateInstance(&ci, &plain), XR_SUCCESS);
            withoutRecorder = askConversion(plain);
            // Destroyed before the next is made, since a runtime need not support two instances at
            // once.
            EXPECT_EQ(xrDestroyInstance(plain), XR_SUCCESS);
        }
        ASSERT_EQ(xrCreateInstance(&ci, &c.instance), XR_SUCCESS);
        const auto seen = askConversion(c.instance);
        if (k.enabledBy == "recorder") {
            // An extension the recorder enabled for itself must stay out of the application's
            // sight: no function, and the error for one that was not enabled.
            EXPECT_EQ(seen, std::pair(XR_ERROR_FUNCTION_UNSUPPORTED, false));
        } else {
            EXPECT_EQ(seen, withoutRecorder);
        }
        // The rest as the client does it, from its Vulkan functions on.
        for (auto [name, function] :
             {std::pair{"xrGetVulkanGraphicsRequirementsKHR",
                        reinterpret_cast<PFN_xrVoidFunction*>(&c.getRequirements)},
              std::pair{"xrGetVulkanInstanceExtensionsKHR",
                        reinterpret_cast<PFN_xrVoidFunction*>(&c.getInstanceExtensions)},
              std::pair{"xrGetVulkanDeviceExtensionsKHR",
                        reinterpret_cast<PFN_xrVoidFunction*>(&c.getDeviceExtensions)},
              std::pair{"xrGetVulkanGraphicsDeviceKHR", reinterpret_cast<PFN_xrVoidFunction*>(&c.getGraphicsDevice)}}) {
            // The instance was made without c.createInstance(), so the client's Vulkan entry
            // points are fetched here; they belong to the instance and cannot be taken from an
            // earlier one.
            ASSERT_EQ(xrGetInstanceProcAddr(c.instance, name, function), XR_SUCCESS) << name;
        }
        ASSERT_NO_FATAL_FAILURE(c.getSystem());
        ASSERT_NO_FATAL_FAILURE(c.createVulkan());
        ASSERT_EQ(c.createSession(), XR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(c.createStage());
        ASSERT_NO_FATAL_FAILURE(c.createActions({kTouch}));
        ASSERT_NO_FATAL_FAILURE(focus(c));
        const XrFrameState state = emptyFrame(c);
        c.syncActions();
        locate(c.handSpace[0], c.stage, state.predictedDisplayTime);
        c.destroyExpectingSilence();
        const auto log = simxr_test::readLog(sc.logFile());

        const qmx_test::Recording rec = qmx_test::readRecording(recorded.output);
        ASSERT_FALSE(rec.header.is_null());
        EXPECT_EQ(rec.header["clock"], k.clock);
        EXPECT_EQ(rec.header["clock_enabled_by"], k.enabledBy);
        ASSERT_EQ(rec.poses.rows.size(), 1u);
        if (k.clock.is_null()) {
            // With no conversion from the runtime the cell is left empty instead of being filled
            // from some other clock.
            EXPECT_EQ(rec.poses.at(0, "call_ns"), "");
        } else {
            XrTime reached = 0;
            for (const json& line : log) {
                // Keeps the last locate in the log; this case makes a single one, so it is the
                // call behind row 0.
                for (const json& l : line["locates"]) reached = l["call_time"].get<XrTime>();
            }
            size_t close = 0;
            // The window handed over runs from one second before the runtime's own call time up to
            // it, 1000 * kMs being 1e9 ns. An empty text means no fault.
            EXPECT_EQ(qmx_test::callTimeFault(rec.poses, 0, reached - static_cast<XrTime>(1000 * kMs), reached, &close),
                      "");
        }
    }
}

TEST(RecorderLayers, TheHeaderNamesTheLayersBeforeAndAfterTheRecorderInOrder) {
    constexpr const char* kValidation = simxr_test::kXrValidationLayer;
    struct Case {
        const char* name;
        std::string enabled;    // XR_ENABLE_API_LAYERS
        bool applicationNames;  // the validation layer in the instance's own list
        json before, after;
    };
    // The lists are separated by colons, the layer nearest the application first. Layers from the
    // environment come before those the application names, so in the third case the validation
    // layer ends up after the recorder. An empty list is written json::array(), since {} would be
    // null and not equal to [].
    const Case cases[] = {
        {"recorder first", std::string(kRecorderLayer) + ":" + kValidation, false, json::array(), {kValidation}},
        {"validation first", std::string(kValidation) + ":" + kRecorderLayer, false, {kValidation}, json::array()},
        {"named by the application", kRecorderLayer, true, json::array(), {kValidation}},
        {"alone", kRecorderLayer, false, json::array(), json::array()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        simxr_test::ClientOptions options;
        options.xrLayerByName = k.applicationNames;
        ScenarioClient sc(simxr_test::fastScenario(), options);
        Client& c = sc.client;
        // Replaces the list of layers that Recorded sets by default, which is what makes the order
        // differ from case to case.
        Recorded recorded(sc.dir.file("recording"), {{"XR_ENABLE_API_LAYERS", k.enabled}});
        // No session is made: the instance alone is enough for the header, the one part of the
        // recording looked at here.
        ASSERT_EQ(c.createInstance(), XR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(c.getSystem());
        c.destroyExpectingSilence();
        const qmx_test::Recording rec = qmx_test::readRecording(recorded.output);
        ASSERT_FALSE(rec.header.is_null());
        EXPECT_EQ(rec.header["api_layers"], json({{"before", k.before}, {"after", k.after}}));
    }
}

// ---- which hand and pose a space follows

TEST(RecorderProfiles, HandAndPoseFollowTheBindingsOfTheCurrentProfile) {
    // Two actions bound differently in two profiles: what a space follows is
    // what its action is bound to in the profile the runtime chose.
    struct Case {
        const char* profile;
        const char *pointerHand, *pointerSpace, *wandHand, *wandSpace;
    };
    // Both runs suggest the same bindings for both profiles and differ only in the one the
    // scenario makes current, so a difference between the rows can come only from that choice.
    for (const Case k : {Case{kTouch, "left", "grip", "left", "aim"}, Case{kIndex, "left", "aim", "right", "aim"}}) {
        SCOPED_TRACE(k.profile);
        ScenarioClient sc(simxr_test::fastScenario({{"profile", k.profile}}));
        Client& c = sc.client;
        Recorded recorded(sc.dir.file("recording"));
        ASSERT_NO_FATAL_FAILURE(startInstance(c));
        // Neither name gives away a hand or a pose, so the right answer can come only from the
        // bindings.
        const std::vector<XrAction> actions = makeActions(
            c, {{"pointer",
                 XR_ACTION_TYPE_POSE_INPUT,
                 {{kTouch, "/user/hand/left/input/grip/pose"}, {kIndex, "/user/hand/left/input/aim/pose"}}},
                {"wand",
                 XR_ACTION_TYPE_POSE_INPUT,
                 {{kTouch, "/user/hand/left/input/aim/pose"}, {kIndex, "/user/hand/right/input/aim/pose"}}}});
        const XrSpace pointer = actionSpace(c.session, actions[0]), wand = actionSpace(c.session, actions[1]);
        ASSERT_NO_FATAL_FAILURE(focus(c));
        const XrFrameState state = emptyFrame(c);
        c.syncActions();
        c.pumpEvents();  // the profile's change
        // Located after the sync and the events, by which time the session has its current
        // profile. Before that there would be no binding in force to follow.
        locate(pointer, c.stage, state.predictedDisplayTime);
        locate(wand, c.stage, state.predictedDisplayTime);
        c.destroyExpectingSilence();
        const qmx_test::Recording rec = qmx_test::readRecording(recorded.output);
        // One row for each locate, in the order of the calls: the pointer at 0 and the wand at 1.
        ASSERT_EQ(rec.poses.rows.size(), 2u);
        EXPECT_EQ(rec.poses.at(0, "hand"), k.pointerHand);
        EXPECT_EQ(rec.poses.at(0, "space"), k.pointerSpace);
        EXPECT_EQ(rec.poses.at(1, "hand"), k.wandHand);
        EXPECT_EQ(rec.poses.at(1, "space"), k.wandSpace);
    }
}

}  // namespace
