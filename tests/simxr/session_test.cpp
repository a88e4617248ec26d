// Whole sessions through the loader with both validation layers, and the
// session state machine as the scenario and the application drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "client.h"

namespace simxr_test {
namespace {

using nlohmann::json;

// The way down as a focused session reports it, so it opens with the fall to VISIBLE. EXITING is
// left out because a stop need not end in an exit: from IDLE the runtime may also go back to
// READY. Tests that exit append EXITING themselves.
std::vector<XrSessionState> stopSequence() {
    return {XR_SESSION_STATE_VISIBLE, XR_SESSION_STATE_SYNCHRONIZED, XR_SESSION_STATE_STOPPING, XR_SESSION_STATE_IDLE};
}

// The way up to FOCUSED. Only the first start reports IDLE as an opening state; on a restart that
// IDLE is already the last entry of stopSequence(), and adding it here would count it twice.
std::vector<XrSessionState> startSequence(bool first) {
    std::vector<XrSessionState> s;
    if (first) s.push_back(XR_SESSION_STATE_IDLE);
    for (auto x :
         {XR_SESSION_STATE_READY, XR_SESSION_STATE_SYNCHRONIZED, XR_SESSION_STATE_VISIBLE, XR_SESSION_STATE_FOCUSED})
        s.push_back(x);
    return s;
}

TEST(SimxrSession, WholeSessionIsSilentUnderBothValidationLayersAndLogsEveryFrame) {
    // The two probes are pixel positions chosen to differ: the expected colours below show the
    // first on the cleared background and the second on the client's mark. The system's
    // recommended size is what the logged view rectangle is compared with.
    ScenarioClient sc(json{{"pacing", "fast"},
                           {"refresh_hz", 72},
                           {"system", {{"recommended_width", 256}, {"recommended_height", 128}}},
                           {"probes", {{0, 0}, {9, 5}}},
                           {"capture", {{"frames", {12}}}},
                           {"stop_after_frames", 30}});
    {
        Client& c = sc.client;
        ASSERT_NO_FATAL_FAILURE(c.startAll());
        ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_EXITING));
        std::vector<XrSessionState> want = startSequence(true);
        for (auto s : stopSequence()) want.push_back(s);
        want.push_back(XR_SESSION_STATE_EXITING);
        EXPECT_EQ(c.states, want);
        // The teardown comes before the log is read, while the scenario client itself lives on to
        // name the log file.
        c.destroyExpectingSilence();
    }
    auto log = readLog(sc.logFile());
    ASSERT_GE(log.size(), 30u);
    // One refresh in nanoseconds: 1e9 / 72 = 13888888.9, rounded to 13888889. The test compares
    // exact integers, so the runtime has to step by this same rounded period on every frame;
    // accumulating the unrounded value would now and then give a difference one smaller.
    const int64_t period = static_cast<int64_t>(std::llround(1e9 / 72));
    for (size_t i = 0; i < log.size(); ++i) {
        // Frame numbers start at 0 and have no gaps, so the index into the log is the frame
        // number. The lookups of frames 12 and 20 below rely on that.
        EXPECT_EQ(log[i]["frame"], i);
        if (i > 0) {
            EXPECT_EQ(log[i]["display_time"].get<int64_t>() - log[i - 1]["display_time"].get<int64_t>(), period);
        }
        EXPECT_TRUE(log[i]["ended"].get<bool>());
    }
    // Rendered frames carry the submitted layer and the probe colours of both eyes.
    const json& f = log[20];
    // Frame 20 lies well after the climb to FOCUSED and before the stop after 30 frames, so it
    // must be a rendered one. The fatal checks here keep the indexing into the layers below from
    // running on an empty list.
    ASSERT_TRUE(f["should_render"].get<bool>());
    ASSERT_EQ(f["layers"].size(), 1u);
    EXPECT_EQ(f["layers"][0]["type"], "projection");
    EXPECT_EQ(f["layers"][0]["space"], "stage");
    // The second eye reads slice 1 of an array image, so both eyes share one swapchain and their
    // rectangles both start at the origin.
    EXPECT_EQ(f["layers"][0]["views"][1]["array_index"], 1);
    EXPECT_EQ(f["layers"][0]["views"][0]["rect"], json::array({0, 0, 256, 128}));
    // Clear (0.1, 0.1, 0.1) into an sRGB image is stored as 89; the mark is red.
    EXPECT_EQ(f["probes"]["left"], json::parse("[[89,89,89,255],[255,0,0,255]]"));
    // The stored 89 follows from the sRGB curve: 1.055 * 0.1^(1/2.4) - 0.055 is about 0.349, and
    // 0.349 * 255 rounds to 89. Alpha is not encoded and stays 255. Equal values for both eyes
    // show that the second slice was drawn and read too.
    EXPECT_EQ(f["probes"]["right"], json::parse("[[89,89,89,255],[255,0,0,255]]"));
    // A single frame listed under "capture" yields two entries.
    EXPECT_EQ(log[12]["captures"].size(), 2u);
}

// An application that enables a layer by name, as checkers and capture tools
// ask: the loader loads it and the runtime lets the name pass.
TEST(SimxrSession, LayerNamedByTheApplicationRunsASilentSession) {
    // The harness's own OpenXR validation is switched off, so that the layer can only come from
    // the name the application passes.
    ScenarioClient sc(fastScenario({{"stop_after_frames", 10}}), {.xrValidation = false, .xrLayerByName = true});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_EXITING));
    // Silence has to be checked before the deliberate misuse below, which leaves its message in
    // the same output.
    EXPECT_EQ(c.xrValidationOutput(), "");
    // The layer is there: misuse is reported.
    XrSpaceLocation wrong{XR_TYPE_VIEW};
    // The structure carries the type of an XrView where an XrSpaceLocation is due. The call must
    // fail, and the text the layer writes about it proves that the earlier silence was not just a
    // missing layer.
    EXPECT_NE(xrLocateSpace(c.handSpace[0], c.stage, 1, &wrong), XR_SUCCESS);
    EXPECT_NE(c.xrValidationOutput(), "");
    // A plain destroy, since the OpenXR output now holds the provoked message. Only the Vulkan
    // messages can still be required to be empty.
    c.destroy();
    EXPECT_EQ(c.vkMessages, std::vector<std::string>{});
}

TEST(SimxrSession, VulkanEnable2SessionIsSilentToo) {
    ScenarioClient sc(json{{"pacing", "fast"},
                           {"system", {{"recommended_width", 64}, {"recommended_height", 32}}},
                           {"probes", {{1, 1}}},
                           {"stop_after_frames", 12}});
    {
        Client& c = sc.client;
        // The steps are spelled out because this path differs in two places: the instance asks for
        // the enable2 extension, and the Vulkan objects are made by createVulkan2. The order
        // matters: the Vulkan objects are made for a system, the session needs the device, and the
        // swapchain, space and actions need the session.
        ASSERT_EQ(c.createInstance(XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME), XR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(c.getSystem());
        ASSERT_NO_FATAL_FAILURE(c.createVulkan2());
        ASSERT_EQ(c.createSession(), XR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(c.createSwapchain());
        ASSERT_NO_FATAL_FAILURE(c.createStage());
        ASSERT_NO_FATAL_FAILURE(c.createActions({"/interaction_profiles/oculus/touch_controller"}));
        ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_EXITING));
        c.destroyExpectingSilence();
    }
    auto log = readLog(sc.logFile());
    ASSERT_GE(log.size(), 12u);
    // One probe gives one colour per eye, and pixel (1, 1) lies on the background, hence the same
    // 89 as in the session above.
    EXPECT_EQ(log[8]["probes"]["right"], json::parse("[[89,89,89,255]]"));
}

// An application's own Vulkan entry point, handed to the runtime, that
// notes what it is asked for.
std::vector<std::string>& askedOfEntry() {
    // The entry point is a bare function pointer with no user data, so the names it notes need
    // static storage. They outlive a test, and whoever uses the list clears it first.
    static std::vector<std::string> names;
    return names;
}
// Notes the name, then forwards to the real lookup, so the session behaves as it would without the
// detour. The instance is null for functions looked up before one exists, such as
// vkCreateInstance, and is passed on unchanged.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL notingEntry(VkInstance instance, const char* name) {
    askedOfEntry().emplace_back(name);
    return vkGetInstanceProcAddr(instance, name);
}

// An instance made through the application's entry point (which may be a
// Vulkan loader of its own) is used through that entry point: to find the
// headset's GPU, to reach the device at the session's start and to check a
// swapchain's images.
TEST(SimxrSession, VulkanEnable2InstanceIsUsedThroughTheApplicationsEntryPoint) {
    ScenarioClient sc(fastScenario({{"stop_after_frames", 4}}));
    Client& c = sc.client;
    askedOfEntry().clear();
    ASSERT_EQ(c.createInstance(XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.getSystem());
    ASSERT_NO_FATAL_FAILURE(c.createVulkan2(notingEntry));
    ASSERT_EQ(c.createSession(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.createSwapchain());
    // Each name stands for a stage already passed: making the instance, finding the GPU, making
    // and reaching the device, and checking the swapchain's image format. That is why no frame is
    // run here. std::find compares std::string with a C string, so it matches by content and not
    // by pointer.
    for (const char* name : {"vkCreateInstance", "vkEnumeratePhysicalDevices", "vkCreateDevice", "vkGetDeviceProcAddr",
                             "vkGetPhysicalDeviceImageFormatProperties"}) {
        EXPECT_NE(std::find(askedOfEntry().begin(), askedOfEntry().end(), name), askedOfEntry().end())
            << name << " was not asked of the application's entry point";
    }
    c.destroy();
}

TEST(SimxrSession, ScenarioStopsReadiesAgainAndExits) {
    // There is no frame limit here: the events alone drive the session. It stops at frame 10, is
    // readied again at 20 and leaves at 40, so the run ends only if the last event works.
    ScenarioClient sc(json{{"pacing", "fast"},
                           {"system", {{"recommended_width", 64}, {"recommended_height", 64}}},
                           {"events",
                            {{{"frame", 10}, {"state", "stopping"}},
                             {{"frame", 20}, {"state", "ready"}},
                             {{"frame", 40}, {"state", "exiting"}}}}});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_EXITING, 400));
    // The scenario names single target states, but the client must see each step between them.
    // That makes 5 states up, 4 down, 4 up without the IDLE, 4 down and EXITING, 18 in all.
    std::vector<XrSessionState> want = startSequence(true);
    for (auto s : stopSequence()) want.push_back(s);
    for (auto s : startSequence(false)) want.push_back(s);
    for (auto s : stopSequence()) want.push_back(s);
    want.push_back(XR_SESSION_STATE_EXITING);
    EXPECT_EQ(c.states, want);
    c.destroyExpectingSilence();
    // Frame numbers go on across the stop: none is repeated, none runs backwards.
    auto log = readLog(sc.logFile());
    ASSERT_FALSE(log.empty());
    // Only growth is required, not steps of one, so a gap in the numbering around the stop is
    // allowed.
    for (size_t i = 1; i < log.size(); ++i) EXPECT_GT(log[i]["frame"], log[i - 1]["frame"]);
    EXPECT_GE(log.back()["frame"].get<int>(), 40);
}

TEST(SimxrSession, StateOutsideTheEnumerationArrivesAndChangesNothing) {
    // The state is given as a number since it has no name: the enumeration's highest core value is
    // XR_SESSION_STATE_EXITING, 8, so 9 is the first one past it.
    ScenarioClient sc(json{{"pacing", "fast"},
                           {"system", {{"recommended_width", 64}, {"recommended_height", 64}}},
                           {"events", {{{"frame", 5}, {"state", 9}}}},
                           {"stop_after_frames", 12}});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_EXITING));
    // The session goes on from the state it had: rendering, then the way down.
    std::vector<XrSessionState> want = startSequence(true);
    // The odd value comes once, after FOCUSED, and the stop that follows still begins with
    // VISIBLE. Had the runtime taken 9 as its current state, the way down would differ.
    want.push_back(static_cast<XrSessionState>(9));
    for (auto s : stopSequence()) want.push_back(s);
    want.push_back(XR_SESSION_STATE_EXITING);
    EXPECT_EQ(c.states, want);
    c.destroyExpectingSilence();
}

TEST(SimxrSession, ScenarioEventsAndRenderingSwitchArriveAtTheirFrames) {
    ScenarioClient sc(json::parse(R"({"pacing": "fast",
    "system": {"recommended_width": 64, "recommended_height": 64},
    "events": [{"frame": 3, "event": "events_lost"}, {"frame": 4, "event": "reference_space_change"},
               {"frame": 5, "event": "interaction_profile_changed"}, {"frame": 6, "event": "instance_loss_pending"},
               {"frame": 8, "should_render": false}, {"frame": 12, "should_render": true}],
    "stop_after_frames": 16})"));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_EXITING));
    std::vector<XrStructureType> others;
    for (auto t : c.events) {
        // State changes are checked by other tests and would only be interleaved here; what is
        // left must match the scenario's order exactly, with nothing added.
        if (t != XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) others.push_back(t);
    }
    // The client never syncs its actions here, so the runtime chooses no profile of its own.
    EXPECT_EQ(others, (std::vector<XrStructureType>{
                          XR_TYPE_EVENT_DATA_EVENTS_LOST, XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING,
                          XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED, XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING}));
    c.destroyExpectingSilence();
    auto log = readLog(sc.logFile());
    // Sixteen frames also show that the pending instance loss announced at frame 6 does not cut
    // the session short.
    ASSERT_GE(log.size(), 16u);
    // The first two frames are skipped, as the session may still be on its way to VISIBLE there,
    // where nothing is rendered.
    for (int f = 2; f < 16; ++f) {
        // A switch takes effect on the very frame it names: frames 8 to 11 are dark, and frame 12
        // renders again.
        const bool render = f < 8 || f >= 12;
        EXPECT_EQ(log[f]["should_render"].get<bool>(), render) << "frame " << f;
        // The client submits its one projection layer only when told to render. Dark frames are
        // still ended, with no layers.
        EXPECT_EQ(log[f]["layers"].size(), render ? 1u : 0u) << "frame " << f;
    }
}

TEST(SimxrSession, AReferenceSpaceChangeNamesTheStageOrElseTheLocalSpace) {
    // The changed type plays two parts: it is the space the client builds its base space on, and
    // the one the event must name.
    struct SpaceChangeCase {
        json spaces;
        XrReferenceSpaceType changed;
    };
    // In the first case the stage is listed after the local space and must still win, so the
    // choice does not follow the order of the list. In the second there is no stage to name.
    for (const SpaceChangeCase& t : {SpaceChangeCase{{"view", "local", "stage"}, XR_REFERENCE_SPACE_TYPE_STAGE},
                                     SpaceChangeCase{{"local", "view"}, XR_REFERENCE_SPACE_TYPE_LOCAL}}) {
        SCOPED_TRACE(t.spaces.dump());
        ScenarioClient sc(
            json{{"pacing", "fast"},
                 {"system", {{"recommended_width", 64}, {"recommended_height", 64}, {"reference_spaces", t.spaces}}},
                 {"events", {{{"frame", 4}, {"event", "reference_space_change"}}}},
                 {"stop_after_frames", 8}});
        Client& c = sc.client;
        ASSERT_EQ(c.createInstance(), XR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(c.getSystem());
        ASSERT_NO_FATAL_FAILURE(c.createVulkan());
        ASSERT_EQ(c.createSession(), XR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(c.createSwapchain());
        // The base space has to be one the system offers, and the second case offers no stage.
        // Hence the setup is written out step by step.
        ASSERT_NO_FATAL_FAILURE(c.createStage(t.changed));
        ASSERT_NO_FATAL_FAILURE(c.createActions({"/interaction_profiles/oculus/touch_controller"}));
        ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_EXITING));
        ASSERT_EQ(c.spaceChanges.size(), 1u);
        EXPECT_EQ(c.spaceChanges[0].referenceSpaceType, t.changed);
        c.destroyExpectingSilence();
    }
}

// A dashboard over the application: it stays visible and rendered, its
// input goes elsewhere, and the focus comes back.
TEST(SimxrSession, VisibleAndFocusedAgainByScenario) {
    ScenarioClient sc(json{{"pacing", "fast"},
                           {"system", {{"recommended_width", 64}, {"recommended_height", 64}}},
                           {"events", {{{"frame", 5}, {"state", "visible"}}, {{"frame", 10}, {"state", "focused"}}}}});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    // FOCUSED has to be awaited first. VISIBLE also occurs on the way up, and waiting for it alone
    // would stop there, before the scenario's event.
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_FOCUSED));
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_VISIBLE));
    XrActiveActionSet active{c.actionSet, XR_NULL_PATH};
    XrActionsSyncInfo si{XR_TYPE_ACTIONS_SYNC_INFO};
    si.countActiveActionSets = 1;
    si.activeActionSets = &active;
    // XR_SESSION_NOT_FOCUSED is a success code, not an error: the call is legal, but the
    // application gets no input while something else holds the focus.
    EXPECT_EQ(xrSyncActions(c.session, &si), XR_SESSION_NOT_FOCUSED);
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_FOCUSED));
    EXPECT_EQ(xrSyncActions(c.session, &si), XR_SUCCESS);
    // A few more frames carry the log past the return of the focus, up to the frame 12 that the
    // loop below reads.
    for (int i = 0; i < 3; ++i) c.frame();
    c.destroyExpectingSilence();
    auto log = readLog(sc.logFile());
    ASSERT_GE(log.size(), 13u);
    for (int f = 6; f < 13; ++f) {
        EXPECT_TRUE(log[f]["should_render"].get<bool>()) << "frame " << f;
        // A state event shows in the log from the frame after the one it names. Focus is given
        // back at frame 10, so frame 10 is still VISIBLE and 11 is the first FOCUSED one; for the
        // same reason the loop starts at 6 and not at 5.
        EXPECT_EQ(log[f]["session_state"], f <= 10 ? "VISIBLE" : "FOCUSED") << "frame " << f;
    }
}

TEST(SimxrSession, LossPendingLosesTheSession) {
    ScenarioClient sc(json{{"pacing", "fast"},
                           {"system", {{"recommended_width", 64}, {"recommended_height", 64}}},
                           {"events", {{{"frame", 5}, {"state", "loss_pending"}}}}});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_LOSS_PENDING));
    XrFrameState fs{XR_TYPE_FRAME_STATE};
    EXPECT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_ERROR_SESSION_LOST);
    XrActiveActionSet active{c.actionSet, XR_NULL_PATH};
    XrActionsSyncInfo si{XR_TYPE_ACTIONS_SYNC_INFO};
    si.countActiveActionSets = 1;
    si.activeActionSets = &active;
    EXPECT_EQ(xrSyncActions(c.session, &si), XR_ERROR_SESSION_LOST);
    // Destroying is the one call that must still work on a lost session. The handle is then
    // cleared, since it no longer names anything.
    EXPECT_EQ(xrDestroySession(c.session), XR_SUCCESS);
    c.session = XR_NULL_HANDLE;
}

// An engine's split: the frame loop on its own thread, events on another.
TEST(SimxrSession, FrameLoopOnItsOwnThreadWhileEventsArePolled) {
    ScenarioClient sc(json{{"pacing", "realtime"},
                           {"refresh_hz", 200},
                           {"system", {{"recommended_width", 64}, {"recommended_height", 64}}}},
                      {.xrValidation = false, .vkValidation = false});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    // The session must be running before the thread starts, or its first wait would fail with
    // XR_ERROR_SESSION_NOT_RUNNING.
    ASSERT_TRUE(c.pollUntilRunning()) << "the session never began";
    // Only this flag is read while both threads run, so it alone is atomic. The two vectors belong
    // to the frame thread until the join, and their contents are checked after it.
    std::atomic<bool> done{false};
    std::vector<XrTime> times;
    std::vector<XrResult> results;
    std::thread frames([&] {
        for (int i = 0; i < 40; ++i) {
            XrFrameState fs{XR_TYPE_FRAME_STATE};
            results.push_back(xrWaitFrame(c.session, nullptr, &fs));
            results.push_back(xrBeginFrame(c.session, nullptr));
            XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
            ei.displayTime = fs.predictedDisplayTime;
            ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
            // No layers are submitted: the end info is zero-initialised past its type, and an
            // empty frame is enough for timing.
            results.push_back(xrEndFrame(c.session, &ei));
            times.push_back(fs.predictedDisplayTime);
        }
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // Events must be pumped while frames flow, because the client's state moves only when it
        // polls. The short sleep keeps this loop from spinning.
        c.pumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Without this the join below could hang for good on a blocked wait, and the test would never
    // report its failure.
    if (!done) {
        ADD_FAILURE() << "the frame thread did not finish its 40 frames within 60 s";
        xrDestroySession(c.session);  // wakes a wait that blocks
        c.session = XR_NULL_HANDLE;
    }
    frames.join();
    for (XrResult r : results) EXPECT_EQ(r, XR_SUCCESS);
    ASSERT_EQ(times.size(), 40u);
    // At 200 Hz a period is 1e9 / 200 = 5000000 ns. Exact steps mean that no period was skipped,
    // so this thread has to keep up with the display.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 5000000);
    EXPECT_EQ(c.state, XR_SESSION_STATE_FOCUSED);
}

// A pipelined engine: xrWaitFrame on one thread, xrBeginFrame and xrEndFrame
// on another, the wait for the next frame while the last is still rendered.
class SimxrPipelined : public ::testing::TestWithParam<const char*> {};

TEST_P(SimxrPipelined, WaitsOnOneThreadBeginsAndEndsOnAnother) {
    const int kFrames = 300;
    // At 500 Hz a period is 2 ms, so 300 frames take about 0.6 s in real time. No stop is set, and
    // the session stays up until the test tears it down.
    ScenarioClient sc(fastScenario({{"pacing", GetParam()}, {"refresh_hz", 500}}),
                      {.xrValidation = false, .vkValidation = false});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.pollUntilRunning()) << "the session never began";
    // Guards the queue and the wait results. The begin and end results need no lock, as only the
    // main thread touches them.
    std::mutex m;
    std::condition_variable handedOver;
    std::deque<XrFrameState> states;
    std::vector<XrResult> waits;
    std::thread waiter([&] {
        for (int i = 0; i < kFrames; ++i) {
            XrFrameState fs{XR_TYPE_FRAME_STATE};
            // The wait is made outside the lock. Held across a call that may block, the mutex
            // would keep the main thread from fetching the frame whose begin this wait may depend
            // on.
            const XrResult r = xrWaitFrame(c.session, nullptr, &fs);
            std::lock_guard lock(m);
            waits.push_back(r);
            // A failed wait ends the thread without handing over a state. The main loop then runs
            // into its 30 s limit and reports the missing frame.
            if (r != XR_SUCCESS) return;
            states.push_back(fs);
            handedOver.notify_one();
        }
    });
    std::vector<XrResult> begins, ends;
    for (int i = 0; i < kFrames; ++i) {
        XrFrameState fs{};
        {
            std::unique_lock lock(m);
            // The predicate covers a state queued before this thread began to wait, whose
            // notification would otherwise be missed, as well as spurious wake-ups.
            if (!handedOver.wait_for(lock, std::chrono::seconds(30), [&] { return !states.empty(); })) {
                ADD_FAILURE() << "no frame came from the waiting thread within 30 s, after " << i << " frames";
                break;
            }
            // States are taken in the order they were waited for, so each end passes the display
            // time of the frame it closes, even if the waiter is already further on.
            fs = states.front();
            states.pop_front();
        }
        begins.push_back(xrBeginFrame(c.session, nullptr));
        XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
        ei.displayTime = fs.predictedDisplayTime;
        ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        ends.push_back(xrEndFrame(c.session, &ei));
        c.pumpEvents();
    }
    // Fewer begins than frames means the loop gave up, and the waiter may still be blocked. The
    // session must go before the join.
    if (begins.size() < static_cast<size_t>(kFrames)) {
        xrDestroySession(c.session);  // wakes a wait that blocks
        c.session = XR_NULL_HANDLE;
    }
    waiter.join();
    ASSERT_EQ(waits.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(resultName(waits[i]), "XR_SUCCESS") << "wait " << i;
        EXPECT_EQ(resultName(begins[i]), "XR_SUCCESS") << "begin " << i;
        EXPECT_EQ(resultName(ends[i]), "XR_SUCCESS") << "end " << i;
    }
    // The session is torn down before the log is read, so that the last frames are in it too.
    c.destroy();
    // Every frame reaches the log whole, in order, with its timing.
    auto log = readLog(sc.logFile());
    // The count is exact, not a minimum: polling the session into its running state uses up no
    // frame, and these 300 are the only ones.
    ASSERT_EQ(log.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(log[i]["frame"], i);
        EXPECT_TRUE(log[i]["begun"].get<bool>());
        EXPECT_TRUE(log[i]["ended"].get<bool>());
        // Zero is allowed, as a wait need not block. A negative time would mean that the stamps of
        // two overlapping frames had been mixed up.
        EXPECT_GE(log[i]["wait_blocked_ns"].get<int64_t>(), 0);
        EXPECT_GE(log[i]["app_frame_ns"].get<int64_t>(), 0);
    }
}

// The second function turns the parameter into the test's suffix, so the runs end in /fast and
// /realtime and not in /0 and /1.
INSTANTIATE_TEST_SUITE_P(Pacing, SimxrPipelined, ::testing::Values("fast", "realtime"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// A wait that outlasts its session (ended on another thread while the wait
// sleeps to its period) says so instead of handing out a frame.
TEST(SimxrSession, AWaitOutlastedByItsSessionFails) {
    // At 10 Hz the period is 100 ms. That leaves room to end the session about 30 ms into the
    // wait, long before the wait would return by itself.
    ScenarioClient sc(fastScenario({{"pacing", "realtime"}, {"refresh_hz", 10}}),
                      {.xrValidation = false, .vkValidation = false});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.pollUntilRunning()) << "the session never began";
    Client::Frame first = c.frame();  // returns at once: the display starts with it
    ASSERT_EQ(first.wait, XR_SUCCESS);
    c.pumpEvents();
    // Starts as a value the test does not accept, so a wait that hands out a frame fails the
    // check. It is read only after the join.
    XrResult waited = XR_SUCCESS;
    std::thread waiter([&] {
        XrFrameState fs{XR_TYPE_FRAME_STATE};
        waited = xrWaitFrame(c.session, nullptr, &fs);  // sleeps to the next period, 100 ms on
    });
    // Most likely the wait sleeps by now; should it start late, it fails at once, as it must.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // This only asks for the exit. The session really ends when the client polls its way down to
    // STOPPING, which the loop below does within a bounded number of polls.
    ASSERT_EQ(xrRequestExitSession(c.session), XR_SUCCESS);
    for (int i = 0; i < 100 && c.running; ++i) c.pumpEvents();  // ends the session on STOPPING
    EXPECT_FALSE(c.running) << "the session did not end after its exit was requested";
    waiter.join();
    EXPECT_EQ(resultName(waited), "XR_ERROR_SESSION_NOT_RUNNING");
}

// Begin and end rules, checked by the runtime itself (the core validation
// layer would answer some of these before the runtime sees them).
TEST(SimxrSession, CallsInTheWrongStateReturnTheirErrors) {
    ScenarioClient sc(json{{"pacing", "fast"}, {"system", {{"recommended_width", 64}, {"recommended_height", 64}}}},
                      {.xrValidation = false});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    XrFrameState fs{XR_TYPE_FRAME_STATE};
    XrSessionBeginInfo bi{XR_TYPE_SESSION_BEGIN_INFO};
    bi.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
    ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    // A nonzero time, so that the refusals below come from the session's state and not from the
    // time.
    ei.displayTime = 1;
    EXPECT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_ERROR_SESSION_NOT_RUNNING);
    EXPECT_EQ(xrBeginFrame(c.session, nullptr), XR_ERROR_SESSION_NOT_RUNNING);
    EXPECT_EQ(xrEndFrame(c.session, &ei), XR_ERROR_SESSION_NOT_RUNNING);
    // READY is queued but not yet polled.
    EXPECT_EQ(xrBeginSession(c.session, &bi), XR_ERROR_SESSION_NOT_READY);
    EXPECT_EQ(xrEndSession(c.session), XR_ERROR_SESSION_NOT_RUNNING);
    EXPECT_EQ(xrRequestExitSession(c.session), XR_ERROR_SESSION_NOT_RUNNING);
    XrEventDataBuffer e{XR_TYPE_EVENT_DATA_BUFFER};
    // This poll delivers IDLE and overwrites the buffer's type with that of the event. The refused
    // poll that follows takes nothing from the queue, so READY is still there for the next one.
    ASSERT_EQ(xrPollEvent(c.instance, &e), XR_SUCCESS);
    // The buffer must be typed as a buffer again for every poll.
    EXPECT_EQ(xrPollEvent(c.instance, &e), XR_ERROR_VALIDATION_FAILURE);
    e = {XR_TYPE_EVENT_DATA_BUFFER};
    ASSERT_EQ(xrPollEvent(c.instance, &e), XR_SUCCESS);
    ASSERT_EQ(reinterpret_cast<XrEventDataSessionStateChanged*>(&e)->state, XR_SESSION_STATE_READY);
    // The same call that was refused before now succeeds: what counts is that READY has been
    // delivered to the application, not that it was queued.
    EXPECT_EQ(xrBeginSession(c.session, &bi), XR_SUCCESS);
    EXPECT_EQ(xrBeginSession(c.session, &bi), XR_ERROR_SESSION_RUNNING);
    EXPECT_EQ(xrEndSession(c.session), XR_ERROR_SESSION_NOT_STOPPING);
    // The session runs, so the error changes from "not running" to a wrong order: a begin needs a
    // wait before it, and an end needs a begin.
    EXPECT_EQ(xrBeginFrame(c.session, nullptr), XR_ERROR_CALL_ORDER_INVALID);
    EXPECT_EQ(xrEndFrame(c.session, &ei), XR_ERROR_CALL_ORDER_INVALID);
    ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
    EXPECT_FALSE(fs.shouldRender);  // not yet visible
    ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
    EXPECT_EQ(xrBeginFrame(c.session, nullptr), XR_ERROR_CALL_ORDER_INVALID);
    // A second wait while the first frame is still open. The begin after it drops that frame and
    // opens the new one, reported by XR_FRAME_DISCARDED, which is a success code; a begin without
    // a new wait was an error.
    ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
    EXPECT_EQ(xrBeginFrame(c.session, nullptr), XR_FRAME_DISCARDED);
    ei.displayTime = 0;
    // A refused end leaves the frame open. Two in a row are refused here, for the time and for the
    // blend mode, and the corrected third still closes the same frame.
    EXPECT_EQ(xrEndFrame(c.session, &ei), XR_ERROR_TIME_INVALID);
    ei.displayTime = fs.predictedDisplayTime;
    ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_ADDITIVE;
    EXPECT_EQ(xrEndFrame(c.session, &ei), XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED);
    ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    EXPECT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
    // The application asks to leave: the runtime walks it down and out.
    c.pumpEvents();
    // A single finished frame is enough under fast pacing for the session to climb to FOCUSED, and
    // one pump delivers all the steps.
    EXPECT_EQ(c.state, XR_SESSION_STATE_FOCUSED);
    EXPECT_EQ(xrRequestExitSession(c.session), XR_SUCCESS);
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_EXITING));
    EXPECT_FALSE(c.running);
    c.destroyExpectingSilence();
}

}  // namespace
}  // namespace simxr_test
