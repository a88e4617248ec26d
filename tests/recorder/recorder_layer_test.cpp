// The recording layer in this test's own process, between a client of
// simxr's (tests/simxr/client.h) and simxr, above the OpenXR core validation
// layer: one instance after another, as an application or a harness makes
// them, each recording checked against what the runtime answered (the
// client's own answers, simxr's frame log and the scenario's model).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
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

constexpr XrSpaceLocationFlags kAllBits =
    XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
    XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
constexpr double kMs = 1e6;

// Environment variables set for one test and put back after it.
class ScopedEnvironment {
public:
    void set(const std::string& name, const std::string& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }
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
    ScopedEnvironment environment;
    std::string output;
    explicit Recorded(const std::string& into, const std::vector<std::pair<std::string, std::string>>& extra = {})
        : output(into) {
        for (const auto& [name, value] : qmx_test::recorderEnvironment(QMX_RECORDER_LAYER_DIR, output, true)) {
            environment.set(name, value);
        }
        for (const auto& [name, value] : extra) environment.set(name, value);
        // The layer stays mapped from one instance to the next, as in any
        // process (its C++ runtime's symbols keep it), and so do its tables.
        static void* const kept = dlopen(QMX_RECORDER_LAYER_LIBRARY, RTLD_NOW | RTLD_NODELETE);
        EXPECT_NE(kept, nullptr) << dlerror();
    }
    // The recording of the n-th instance (from 1).
    std::string folder(int n) const { return n == 1 ? output : output + "/instance_" + std::to_string(n); }
};

// A client's instance up to a session with a stage space. The first
// instance makes the Vulkan device; later ones ask the runtime again for
// their graphics requirements and reuse it.
void startInstance(Client& c) {
    ASSERT_EQ(c.createInstance(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.getSystem());
    if (c.vkInstance == VK_NULL_HANDLE) {
        ASSERT_NO_FATAL_FAILURE(c.createVulkan());
    } else {
        XrGraphicsRequirementsVulkanKHR requirements{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
        ASSERT_EQ(c.getRequirements(c.instance, c.system, &requirements), XR_SUCCESS);
        VkPhysicalDevice gpu = VK_NULL_HANDLE;
        ASSERT_EQ(c.getGraphicsDevice(c.instance, c.system, c.vkInstance, &gpu), XR_SUCCESS);
        ASSERT_EQ(gpu, c.physicalDevice);
    }
    ASSERT_EQ(c.createSession(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.createStage());
}

// A frame with nothing to show: waited, begun and (unless told) ended with
// no layer.
XrFrameState emptyFrame(Client& c, bool end = true) {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    EXPECT_EQ(xrWaitFrame(c.session, nullptr, &state), XR_SUCCESS);
    const XrResult begun = xrBeginFrame(c.session, nullptr);
    EXPECT_TRUE(begun == XR_SUCCESS || begun == XR_FRAME_DISCARDED) << simxr_test::resultName(begun);
    if (end) {
        XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
        info.displayTime = state.predictedDisplayTime;
        info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        EXPECT_EQ(xrEndFrame(c.session, &info), XR_SUCCESS);
    }
    return state;
}

// Polls and runs empty frames until the session is focused.
void focus(Client& c) {
    for (int i = 0; i < 200 && c.state != XR_SESSION_STATE_FOCUSED; ++i) {
        c.pumpEvents();
        if (c.running && c.state != XR_SESSION_STATE_FOCUSED) emptyFrame(c);
    }
    ASSERT_EQ(c.state, XR_SESSION_STATE_FOCUSED);
}

// Ends the instance; its spaces go with the session unless destroyed first.
void endInstance(Client& c, bool destroySpaces) {
    if (destroySpaces) {
        for (XrSpace space : {c.handSpace[0], c.handSpace[1], c.stage}) {
            if (space != XR_NULL_HANDLE) {
                EXPECT_EQ(xrDestroySpace(space), XR_SUCCESS);
            }
        }
    }
    EXPECT_EQ(xrDestroySession(c.session), XR_SUCCESS);
    EXPECT_EQ(xrDestroyInstance(c.instance), XR_SUCCESS);
    c.session = XR_NULL_HANDLE;
    c.instance = XR_NULL_HANDLE;
    c.stage = c.handSpace[0] = c.handSpace[1] = XR_NULL_HANDLE;
    c.actionSet = XR_NULL_HANDLE;
    c.running = false;
    c.state = XR_SESSION_STATE_UNKNOWN;
}

float cellFloat(const qmx_test::CsvTable& t, size_t row, const char* column) {
    return std::strtof(t.at(row, column).c_str(), nullptr);
}
long long cellInt(const qmx_test::CsvTable& t, size_t row, const char* column) {
    return std::strtoll(t.at(row, column).c_str(), nullptr, 10);
}

// An action of its own making: a pose or a boolean, bound as given.
struct ActionSpec {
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
    EXPECT_EQ(xrCreateActionSet(c.instance, &si, &c.actionSet), XR_SUCCESS);
    c.handPath[0] = c.path("/user/hand/left");
    c.handPath[1] = c.path("/user/hand/right");
    std::vector<XrAction> actions;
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
        sb.suggestedBindings = bindings.data();
        EXPECT_EQ(xrSuggestInteractionProfileBindings(c.instance, &sb), XR_SUCCESS) << profile;
    }
    XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    attach.countActionSets = 1;
    attach.actionSets = &c.actionSet;
    EXPECT_EQ(xrAttachSessionActionSets(c.session, &attach), XR_SUCCESS);
    return actions;
}

XrSpace actionSpace(XrSession session, XrAction action) {
    XrActionSpaceCreateInfo ci{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    ci.action = action;
    ci.poseInActionSpace.orientation.w = 1;
    XrSpace space = XR_NULL_HANDLE;
    EXPECT_EQ(xrCreateActionSpace(session, &ci, &space), XR_SUCCESS);
    return space;
}

XrSpace referenceSpace(XrSession session, XrReferenceSpaceType type, XrVector3f at = {0, 0, 0}) {
    XrReferenceSpaceCreateInfo ci{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    ci.referenceSpaceType = type;
    ci.poseInReferenceSpace.orientation.w = 1;
    ci.poseInReferenceSpace.position = at;
    XrSpace space = XR_NULL_HANDLE;
    EXPECT_EQ(xrCreateReferenceSpace(session, &ci, &space), XR_SUCCESS);
    return space;
}

void syncActions(Client& c) {
    XrActiveActionSet active{c.actionSet, XR_NULL_PATH};
    XrActionsSyncInfo si{XR_TYPE_ACTIONS_SYNC_INFO};
    si.countActiveActionSets = 1;
    si.activeActionSets = &active;
    EXPECT_EQ(xrSyncActions(c.session, &si), XR_SUCCESS);
}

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
        const std::vector<ActionSpec> specs = reversed ? std::vector<ActionSpec>{button, hands[1], hands[0]}
                                                       : std::vector<ActionSpec>{hands[0], hands[1], button};
        const std::vector<XrAction> actions = makeActions(c, specs);
        const XrAction start = reversed ? actions[0] : actions[2];
        const XrAction pose[2] = {reversed ? actions[2] : actions[0], actions[1]};
        XrSpace spaces[2];
        for (int i = 0; i < 2; ++i) {
            const int hand = reversed ? 1 - i : i;
            spaces[hand] = actionSpace(c.session, pose[hand]);
        }
        ASSERT_NO_FATAL_FAILURE(focus(c));
        for (int frame = 0; frame < 12; ++frame) {
            const XrFrameState state = emptyFrame(c);
            syncActions(c);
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
    EXPECT_EQ(c.xrValidationOutput(), "");

    for (int instance = 1; instance <= 2; ++instance) {
        SCOPED_TRACE("instance " + std::to_string(instance));
        const qmx_test::Recording rec = qmx_test::readRecording(recorded.folder(instance));
        ASSERT_FALSE(rec.header.is_null()) << recorded.folder(instance);
        EXPECT_EQ(rec.header["untracked"], 0);
        ASSERT_FALSE(rec.actions.rows.empty());
        std::vector<std::string> presses;
        for (size_t i = 0; i < rec.actions.rows.size(); ++i) {
            EXPECT_EQ(rec.actions.at(i, "action"), "start_test");
            if (rec.actions.at(i, "changed") == "1") presses.push_back(rec.actions.at(i, "state"));
        }
        EXPECT_EQ(presses, (std::vector<std::string>{"1", "0"}));
        // Each hand where simxr keeps it (left at x -0.2, right at +0.2).
        ASSERT_EQ(rec.poses.rows.size(), 24u);
        for (size_t i = 0; i < rec.poses.rows.size(); ++i) {
            EXPECT_EQ(rec.poses.at(i, "space"), "grip") << "row " << i;
            const float x = cellFloat(rec.poses, i, "px");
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
                std::snprintf(ai.actionName, sizeof ai.actionName, "passing_%d", i);
                std::snprintf(ai.localizedActionName, sizeof ai.localizedActionName, "Passing %d", i);
                ai.actionType = XR_ACTION_TYPE_POSE_INPUT;
                XrAction action = XR_NULL_HANDLE;
                ASSERT_EQ(xrCreateAction(passing, &ai, &action), XR_SUCCESS);
                ASSERT_EQ(xrDestroyAction(action), XR_SUCCESS);
                const XrSpace space = referenceSpace(c.session, XR_REFERENCE_SPACE_TYPE_LOCAL);
                ASSERT_EQ(xrDestroySpace(space), XR_SUCCESS);
            }
            ASSERT_EQ(xrDestroyActionSet(passing), XR_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(c.createActions({kTouch}));
        ASSERT_NO_FATAL_FAILURE(focus(c));
        const XrFrameState state = emptyFrame(c);
        syncActions(c);
        for (XrSpace space : c.handSpace) locate(space, c.stage, state.predictedDisplayTime);
        // Half leave their spaces to the session's end.
        endInstance(c, instance % 2 == 0);
    }
    EXPECT_EQ(c.xrValidationOutput(), "");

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
            EXPECT_EQ(cellFloat(rec.poses, row, "px"), row == 0 ? -0.2f : 0.2f) << "simxr's default hands";
        }
        ASSERT_TRUE(rec.header["base_spaces"].is_array());
        ASSERT_EQ(rec.header["base_spaces"].size(), 1u);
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
    struct Base {
        XrSpace space;
        json entry;  // as the header must list it
    };
    const json identity = {{"position", {0, 0, 0}}, {"orientation", {0, 0, 0, 1}}};
    const std::vector<Base> bases = {
        {c.stage, {{"kind", "reference"}, {"type", "STAGE"}, {"pose", identity}}},
        {referenceSpace(c.session, XR_REFERENCE_SPACE_TYPE_LOCAL),
         {{"kind", "reference"}, {"type", "LOCAL"}, {"pose", identity}}},
        {referenceSpace(c.session, XR_REFERENCE_SPACE_TYPE_LOCAL), nullptr},  // the same as the last
        {referenceSpace(c.session, XR_REFERENCE_SPACE_TYPE_STAGE, {0, 0, 1}),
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
    std::vector<Located> located;
    for (int frame = 0; frame < 10; ++frame) {
        const XrFrameState state = emptyFrame(c);
        syncActions(c);
        for (size_t b = 0; b < bases.size(); ++b) {
            for (int hand = 0; hand < 2; ++hand) {
                located.push_back({b, hand, locate(c.handSpace[hand], bases[b].space, state.predictedDisplayTime)});
            }
        }
    }
    c.destroyExpectingSilence();

    const qmx_test::Recording rec = qmx_test::readRecording(recorded.output);
    ASSERT_FALSE(rec.header.is_null());
    json expected = json::array();
    for (const Base& b : bases) {
        if (b.entry.is_null()) continue;
        json entry = b.entry;
        entry["id"] = expected.size();
        expected.push_back(entry);
    }
    EXPECT_EQ(rec.header["base_spaces"], expected);
    const size_t idOf[] = {0, 1, 1, 2, 3};
    ASSERT_EQ(rec.poses.rows.size(), located.size());
    for (size_t i = 0; i < located.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const Located& l = located[i];
        EXPECT_EQ(rec.poses.at(i, "base"), std::to_string(idOf[l.base]));
        EXPECT_EQ(rec.poses.at(i, "hand"), l.hand == 0 ? "left" : "right");
        EXPECT_EQ(cellInt(rec.poses, i, "flags"), static_cast<long long>(l.location.locationFlags));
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
            EXPECT_FLOAT_EQ(cellFloat(rec.poses, i, "pz"), cellFloat(rec.poses, i - 6, "pz") - 1);
        }
    }
}

}  // namespace
