// Frame pacing: real-time mode blocks to the display period, fast mode does
// not; the predicted display time advances one period per frame either way.
// Both print what they measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "client.h"

namespace simxr_test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Converts to a duration of double, so fractions survive: 11111111 ns gives 11.111111, not 11.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(SimxrPacing, RealtimeWaitsToTheDisplayPeriod) {
    // 1000000000 / 90 is 11111111.1, cut to whole nanoseconds.
    const XrTime kPeriod = 11111111;
    ScenarioClient sc(json{{"pacing", "realtime"},
                           {"refresh_hz", 90},
                           {"system", {{"recommended_width", 128}, {"recommended_height", 128}}},
                           {"right", {{"position", {0.2, 1.0, -0.3}}, {"path", {{60, 0.25, 1.0, -0.3}}}}}},
                      {.xrValidation = false, .vkValidation = false});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    std::vector<Clock::time_point> returns;
    std::vector<XrTime> display;
    int frame = 0, early = 0;
    ASSERT_TRUE(c.pollUntilRunning()) << "the session never began";
    while (frame < 120) {
        c.pumpEvents();
        ASSERT_TRUE(c.running) << "the session stopped at frame " << frame;
        XrFrameState fs{XR_TYPE_FRAME_STATE};
        ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
        // Taken before anything else, so that the later work of the frame does not count as
        // waiting.
        returns.push_back(Clock::now());
        display.push_back(fs.predictedDisplayTime);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // XrTime counts nanoseconds of the monotonic clock here, so the two can be compared
        // directly. For a display time of 1000000000 the earliest allowed return is 988888889.
        // Reading the clock after the wait can only make a return look later, never earlier.
        const XrTime nowNs = static_cast<XrTime>(now.tv_sec) * 1000000000 + now.tv_nsec;
        // A wait returns at the start of the period before its display time,
        // never earlier; load can only make it later.
        if (nowNs < fs.predictedDisplayTime - kPeriod) ++early;
        ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
        // The right hand's path moves x from 0.2 to 0.25 at frame 60, so these two frames lie on
        // either side of the step. The loop's count matches the runtime's only if no frame is
        // waited for before the loop.
        if (frame == 59 || frame == 60) {
            // Poses at the predicted display time belong to that frame.
            Client::Hands h = c.readHands(fs.predictedDisplayTime);
            EXPECT_FLOAT_EQ(h.location[1].pose.position.x, frame == 59 ? 0.2f : 0.25f);
        }
        XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
        ei.displayTime = fs.predictedDisplayTime;
        ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
        ++frame;
    }
    // The steps must be exact, even after a late frame: 120 frames give 119 steps of 11111111 ns.
    for (size_t i = 1; i < display.size(); ++i) EXPECT_EQ(display[i] - display[i - 1], kPeriod);
    std::vector<double> intervals;
    // Starts at 2 to leave out the interval after the first wait, which belongs to start-up; 120
    // returns give 118 intervals.
    for (size_t i = 2; i < returns.size(); ++i) intervals.push_back(ms(returns[i] - returns[i - 1]));
    double mean = 0, var = 0, lo = 1e9, hi = 0;
    for (double v : intervals) mean += v;
    mean /= static_cast<double>(intervals.size());
    for (double v : intervals) {
        var += (v - mean) * (v - mean);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    const double sd = std::sqrt(var / static_cast<double>(intervals.size()));
    std::printf(
        "simxr real-time pacing at 90 Hz: %zu intervals, mean %.3f ms, standard deviation %.3f ms, min %.3f ms, max %.3f ms\n",
        intervals.size(), mean, sd, lo, hi);
    RecordProperty("mean_ms", std::to_string(mean));
    RecordProperty("stddev_ms", std::to_string(sd));
    EXPECT_EQ(early, 0) << "waits returned before the start of their display period";
    // A late application catches up without skipping periods, so load can
    // stretch the mean only a little.
    EXPECT_LE(mean, 11.111 + 2.0);
}

// The frame log times the application, whatever it is: from xrWaitFrame's
// return to its xrEndFrame call, and the time blocked in xrWaitFrame.
TEST(SimxrPacing, EveryFramesTimingIsLogged) {
    ScenarioClient sc(fastScenario(), {.xrValidation = false, .vkValidation = false});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    // The frames that lead up to the focused state are logged too, but they have no part in the
    // count at the end.
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_FOCUSED));
    const int64_t kWork = 3000000;
    std::vector<int64_t> worked;  // frame numbers the client spent kWork in
    XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
    ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    XrFrameState fs{XR_TYPE_FRAME_STATE};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
        ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
        // sleep_for lasts at least the time asked for, and it lies between the return of the wait
        // and the end call, so 3000000 ns is a lower bound for the logged time.
        std::this_thread::sleep_for(std::chrono::nanoseconds(kWork));
        ei.displayTime = fs.predictedDisplayTime;
        ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
        // The display time serves as the key that finds the frame's line in the log.
        worked.push_back(fs.predictedDisplayTime);
    }
    // A frame begun and then discarded by the next begin is never ended.
    ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
    // Saved now, because the next wait overwrites fs.
    const XrTime discarded = fs.predictedDisplayTime;
    ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
    ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
    // The second begin replaces the frame that was still open. XR_FRAME_DISCARDED is a success
    // code, so the new frame is open and has to be ended as usual.
    ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_FRAME_DISCARDED);
    ei.displayTime = fs.predictedDisplayTime;
    ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
    // The client is torn down before the log is read, so no frame can be added meanwhile.
    c.destroy();
    int seen = 0;
    for (const auto& line : readLog(sc.logFile())) {
        SCOPED_TRACE(line.dump());
        // Must stop the test: line is const, and reading a missing key of a const json object with
        // [] is undefined.
        ASSERT_TRUE(line.contains("wait_blocked_ns") && line.contains("app_frame_ns"));
        EXPECT_GE(line["wait_blocked_ns"].get<int64_t>(), 0);
        const XrTime t = line["display_time"].get<XrTime>();
        if (std::find(worked.begin(), worked.end(), t) != worked.end()) {
            EXPECT_GE(line["app_frame_ns"].get<int64_t>(), kWork);  // load only adds to it
            ++seen;
        }
        if (t == discarded) {
            // Without an end call there is no end time, so the duration is null and not 0.
            EXPECT_FALSE(line["ended"].get<bool>());
            EXPECT_TRUE(line["app_frame_ns"].is_null());
            ++seen;
        }
    }
    // Five worked frames and one discarded. The frame that ended after the discarded one is in
    // neither group.
    EXPECT_EQ(seen, 6);
}

// The compositor reads a submitted image until its frame is shown. A wait in
// that time blocks no longer than its timeout and then answers
// XR_TIMEOUT_EXPIRED, the image still acquired; the next wait waits for it.
TEST(SimxrPacing, ImageWaitHonoursItsTimeoutWhileTheCompositorReadsTheImage) {
    // One image and a display of 1 Hz: the image of a frame is read for a
    // second after its xrEndFrame.
    ScenarioClient sc(
        json{{"pacing", "realtime"},
             {"refresh_hz", 1},
             {"system", {{"recommended_width", 64}, {"recommended_height", 64}, {"swapchain_images", 1}}}});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_FOCUSED));
    const Client::Frame shown = c.frame();
    ASSERT_TRUE(shown.rendered);
    ASSERT_EQ(shown.end, XR_SUCCESS);
    const auto now = [] { return XrTime{std::chrono::nanoseconds(Clock::now().time_since_epoch()).count()}; };
    uint32_t index = 99;
    ASSERT_EQ(xrAcquireSwapchainImage(c.swapchain, nullptr, &index), XR_SUCCESS);
    XrSwapchainImageWaitInfo wi{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    wi.timeout = 0;
    EXPECT_EQ(xrWaitSwapchainImage(c.swapchain, &wi), XR_TIMEOUT_EXPIRED) << "a timeout of 0 polls";
    wi.timeout = 20000000;
    const XrTime before = now();
    EXPECT_EQ(xrWaitSwapchainImage(c.swapchain, &wi), XR_TIMEOUT_EXPIRED);
    EXPECT_GE(now() - before, wi.timeout) << "the wait took its timeout";
    EXPECT_EQ(xrReleaseSwapchainImage(c.swapchain, nullptr), XR_ERROR_CALL_ORDER_INVALID) << "nothing waited yet";
    wi.timeout = XR_INFINITE_DURATION;
    EXPECT_EQ(xrWaitSwapchainImage(c.swapchain, &wi), XR_SUCCESS);
    EXPECT_GE(now(), shown.state.predictedDisplayTime) << "the image was free before its frame was shown";
    EXPECT_EQ(xrReleaseSwapchainImage(c.swapchain, nullptr), XR_SUCCESS);
    c.destroyExpectingSilence();
}

// Without and with probes: a probed frame is read back and waited for.
class SimxrFastPacing : public ::testing::TestWithParam<bool> {};

TEST_P(SimxrFastPacing, FastModeDoesNotWaitAt1024PerEye) {
    const bool probes = GetParam();
    // A display of 1 Hz: a wait that slept to its period would take a second.
    json s = {
        {"pacing", "fast"}, {"refresh_hz", 1}, {"system", {{"recommended_width", 1024}, {"recommended_height", 1024}}}};
    if (probes) s["probes"] = {{512, 512}};
    ScenarioClient sc(s, {.xrValidation = false, .vkValidation = false});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_FOCUSED));
    c.frame();
    const int frames = 150;
    Clock::duration inWait{};
    XrTime first = 0, last = 0;
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        c.pumpEvents();
        XrFrameState fs{XR_TYPE_FRAME_STATE};
        auto t0 = Clock::now();
        ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
        inWait += Clock::now() - t0;
        if (i == 0) first = fs.predictedDisplayTime;
        last = fs.predictedDisplayTime;
        ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
        // The same work as Client::frame: clear both eyes and submit them.
        uint32_t index = 0;
        ASSERT_EQ(xrAcquireSwapchainImage(c.swapchain, nullptr, &index), XR_SUCCESS);
        XrSwapchainImageWaitInfo wi{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
        wi.timeout = XR_INFINITE_DURATION;
        ASSERT_EQ(xrWaitSwapchainImage(c.swapchain, &wi), XR_SUCCESS);
        VkCommandBuffer cmd = c.commands[index];
        ASSERT_EQ(vkWaitForFences(c.device, 1, &c.done[index], VK_TRUE, UINT64_MAX), VK_SUCCESS);
        vkResetFences(c.device, 1, &c.done[index]);
        vkResetCommandPool(c.device, c.pools[index], 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cmd, &bi);
        for (uint32_t eye = 0; eye < 2; ++eye) {
            VkRenderingAttachmentInfo color{};
            color.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
            color.imageView = c.layerViews[index][eye];
            color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            color.clearValue.color = {{0.1f, 0.1f, 0.1f, 1}};
            VkRenderingInfo ri{};
            ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
            ri.renderArea = {{0, 0}, {c.width, c.height}};
            ri.layerCount = 1;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &color;
            vkCmdBeginRendering(cmd, &ri);
            vkCmdEndRendering(cmd);
        }
        vkEndCommandBuffer(cmd);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cmd;
        ASSERT_EQ(vkQueueSubmit(c.queue, 1, &si, c.done[index]), VK_SUCCESS);
        ASSERT_EQ(xrReleaseSwapchainImage(c.swapchain, nullptr), XR_SUCCESS);
        XrCompositionLayerProjectionView pv[2]{{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                               {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
        for (uint32_t eye = 0; eye < 2; ++eye) {
            pv[eye].pose.orientation.w = 1;
            pv[eye].subImage = {c.swapchain, {{0, 0}, {1024, 1024}}, eye};
        }
        XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
        layer.space = c.stage;
        layer.viewCount = 2;
        layer.views = pv;
        const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<XrCompositionLayerBaseHeader*>(&layer)};
        XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
        ei.displayTime = fs.predictedDisplayTime;
        ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        ei.layerCount = 1;
        ei.layers = layers;
        ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
    }
    vkDeviceWaitIdle(c.device);
    const double seconds = ms(Clock::now() - start) / 1000.0;
    const double fps = frames / seconds;
    std::printf(
        "simxr fast mode on lavapipe, 1024 x 1024 per eye, two layers cleared, %s: %d frames in %.3f s, "
        "%.1f frames per second; %.3f ms per xrWaitFrame\n",
        probes ? "one probe per eye" : "no probes", frames, seconds, fps, ms(inWait) / frames);
    RecordProperty("fps", std::to_string(fps));
    EXPECT_EQ(last - first, XrTime{frames - 1} * 1000000000);
    // What reached the runtime: every frame of the run ended with its layer.
    c.destroy();
    auto log = readLog(sc.logFile());
    int composed = 0;
    for (const auto& line : log) {
        if (line["display_time"].get<XrTime>() < first) continue;
        if (line["ended"].get<bool>() && line["layers"].size() == 1) ++composed;
    }
    EXPECT_EQ(composed, frames);
    EXPECT_LT(ms(inWait) / frames, 500.0);  // fast mode never sleeps to a period
}

INSTANTIATE_TEST_SUITE_P(Probes, SimxrFastPacing, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
    return i.param ? std::string("probed") : std::string("plain");
});

}  // namespace
}  // namespace simxr_test
