// What the application renders comes back: captures as PNG and probe
// colours in the frame log, read as a compositor reads, after the
// application's work on the image.
#include <gtest/gtest.h>
#include <png.h>

#include "client.h"

namespace simxr_test {
namespace {

using nlohmann::json;

// A decoded picture: `rgba` holds rows from the top, four bytes a pixel, with no padding between
// rows. `at` checks no bounds, so x must be below `width` and y below `height`, and a successful
// readPng must come first. In a picture 128 wide, `at(8, 4)` reads from byte (4 * 128 + 8) * 4 =
// 2080.
struct Png {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    std::array<int, 4> at(uint32_t x, uint32_t y) const {
        const uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// Reads through libpng's simplified interface in two steps: begin parses the header, finish
// decodes into the buffer sized in between. False means the file could not be opened or decoded.
// After a failed finish `out` already has its size set, so its contents count only when this
// returns true.
bool readPng(const std::string& file, Png& out) {
    png_image image{};
    // libpng refuses an image whose version is not set before the first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return false;
    // Begin has filled in the file's own format. Replacing it here makes finish convert to RGBA,
    // and it must happen before PNG_IMAGE_SIZE, which computes the buffer from width, height and
    // format.
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // The row stride of 0 means tightly packed rows, which `Png::at` relies on. No background
    // colour is needed because the alpha channel is kept.
    return png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) != 0;
}

// `name` becomes the end of the test's name, so it has to be unique in the suite and made of
// letters, digits or underscores.
struct FormatCase {
    int64_t format;
    const char* name;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class SimxrCapture : public ::testing::TestWithParam<FormatCase> {};

// Runs a session to its end, then checks the files it left. Both formats expect the same RGBA
// values, so a swap of red and blue on the way out of a BGRA image would show. The colours use
// just 0 and 1, which sRGB encoding leaves at 0 and 255.
TEST_P(SimxrCapture, CaptureAndProbesShowWhatTheClientCleared) {
    // The probes are a background pixel, one in the green square, the last pixel of a 128 by 64
    // image, and x = 128, one past the right edge. Captures at 5 and 7 lie well before the stop
    // after 10 frames.
    ScenarioClient sc(json{{"pacing", "fast"},
                           {"system", {{"recommended_width", 128}, {"recommended_height", 64}}},
                           {"capture", {{"frames", {5, 7}}}},
                           {"probes", {{0, 0}, {9, 5}, {127, 63}, {128, 0}}},
                           {"stop_after_frames", 10}});
    {
        Client& c = sc.client;
        ASSERT_EQ(c.createInstance(), XR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(c.getSystem());
        ASSERT_NO_FATAL_FAILURE(c.createVulkan());
        ASSERT_EQ(c.createSession(), XR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(c.createSwapchain(GetParam().format));
        ASSERT_NO_FATAL_FAILURE(c.createStage());
        ASSERT_NO_FATAL_FAILURE(c.createActions({"/interaction_profiles/oculus/touch_controller"}));
        // The scenario's stop after 10 frames is what should end this loop. The limit of 100
        // rounds turns a session that never exits into a failed expectation instead of a hang.
        for (int i = 0; i < 100 && c.state != XR_SESSION_STATE_EXITING; ++i) {
            c.pumpEvents();
            // Red for the left eye, blue for the right, and green for a small square in both, as
            // the pixel checks below expect.
            if (c.running) c.frame({1, 0, 0, 1}, {0, 0, 1, 1}, {0, 1, 0, 1});
        }
        EXPECT_EQ(c.state, XR_SESSION_STATE_EXITING);
        c.destroyExpectingSilence();
    }
    auto log = readLog(sc.logFile());
    // The log is indexed by frame number below, so it must be long enough first.
    ASSERT_GE(log.size(), 10u);
    for (int f : {5, 7}) {
        SCOPED_TRACE("frame " + std::to_string(f));
        ASSERT_TRUE(log[f]["should_render"].get<bool>());
        ASSERT_EQ(log[f]["captures"].size(), 2u);
        Png left, right;
        ASSERT_TRUE(readPng(sc.dir.file("frame_" + std::to_string(f) + "_left.png"), left));
        ASSERT_TRUE(readPng(sc.dir.file("frame_" + std::to_string(f) + "_right.png"), right));
        EXPECT_EQ(left.width, 128u);
        EXPECT_EQ(left.height, 64u);
        // The corners show that the background reaches the image's ends. The green pixels at (8,
        // 4) and (15, 11), with red at (16, 11), fix the square's right edge between x = 15 and
        // 16, so a shift of one pixel to the left would fail.
        EXPECT_EQ(left.at(0, 0), (std::array<int, 4>{255, 0, 0, 255}));
        EXPECT_EQ(left.at(127, 63), (std::array<int, 4>{255, 0, 0, 255}));
        EXPECT_EQ(left.at(8, 4), (std::array<int, 4>{0, 255, 0, 255}));
        EXPECT_EQ(left.at(15, 11), (std::array<int, 4>{0, 255, 0, 255}));
        EXPECT_EQ(left.at(16, 11), (std::array<int, 4>{255, 0, 0, 255}));
        EXPECT_EQ(right.at(64, 32), (std::array<int, 4>{0, 0, 255, 255}));
        EXPECT_EQ(right.at(9, 5), (std::array<int, 4>{0, 255, 0, 255}));
    }
    // Probes every rendered frame, as stored, outside the image none.
    int probed = 0;
    for (const auto& line : log) {
        // A frame that was not to be rendered has no image to probe, and its entry is null rather
        // than a list of nulls.
        if (!line["should_render"].get<bool>()) {
            EXPECT_TRUE(line["probes"].is_null());
            continue;
        }
        // The results keep the order of the scenario's probes, and a point outside the image takes
        // its place as null instead of being left out.
        EXPECT_EQ(line["probes"]["left"], json::parse("[[255,0,0,255],[0,255,0,255],[255,0,0,255],null]"));
        EXPECT_EQ(line["probes"]["right"], json::parse("[[0,0,255,255],[0,255,0,255],[0,0,255,255],null]"));
        ++probed;
    }
    // Without a minimum, a log in which nothing was rendered would pass the loop unchecked.
    EXPECT_GE(probed, 5);
}

INSTANTIATE_TEST_SUITE_P(Formats, SimxrCapture,
                         ::testing::Values(FormatCase{VK_FORMAT_R8G8B8A8_SRGB, "rgba"},
                                           FormatCase{VK_FORMAT_B8G8R8A8_SRGB, "bgra"}),
                         [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// Probes that all lie outside both eyes' rectangles read nothing back, and
// touch no memory that is not there.
TEST(SimxrCapture, ProbesOutsideEveryRectangleAreNullAndReadNothing) {
    // Valid coordinates end at 63 in an image 64 wide, so (64, 0) misses by one column and (0, 64)
    // by one row. The expected nulls need eye images no larger than that.
    ScenarioClient sc(fastScenario({{"probes", {{64, 0}, {0, 64}}}, {"stop_after_frames", 6}}));
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_EXITING));
    c.destroyExpectingSilence();
    auto log = readLog(sc.logFile());
    int probed = 0;
    for (const auto& line : log) {
        if (!line["should_render"].get<bool>()) continue;
        EXPECT_EQ(line["probes"], json::parse(R"({"left": [null, null], "right": [null, null]})")) << line.dump();
        ++probed;
    }
    // Makes sure the comparison above ran on several rendered frames.
    EXPECT_GE(probed, 3);
}

TEST(SimxrSwapchain, MultisampledAndDepthSwapchainsHandOverCleanly) {
    ScenarioClient sc(
        json{{"pacing", "fast"},
             {"system", {{"recommended_width", 64}, {"recommended_height", 64}, {"recommended_samples", 4}}},
             {"probes", {{1, 1}}},
             {"stop_after_frames", 8}});
    {
        Client& c = sc.client;
        ASSERT_EQ(c.createInstance(), XR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(c.getSystem());
        ASSERT_NO_FATAL_FAILURE(c.createVulkan());
        ASSERT_EQ(c.createSession(), XR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(c.createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 4));
        ASSERT_NO_FATAL_FAILURE(c.createStage());
        ASSERT_NO_FATAL_FAILURE(c.createActions({"/interaction_profiles/oculus/touch_controller"}));
        // A depth swapchain beside it, acquired and released every frame.
        XrSwapchainCreateInfo di{XR_TYPE_SWAPCHAIN_CREATE_INFO};
        // Depth usage goes with the depth format on the next line. The same structure is changed
        // step by step further down to ask for swapchains that must be refused.
        di.usageFlags = XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
        di.format = VK_FORMAT_D32_SFLOAT;
        di.sampleCount = 1;
        di.width = di.height = 64;
        di.faceCount = 1;
        di.arraySize = 2;
        di.mipCount = 1;
        XrSwapchain depth = XR_NULL_HANDLE;
        ASSERT_EQ(xrCreateSwapchain(c.session, &di, &depth), XR_SUCCESS);
        // The format is still the depth one, so this asks for colour usage of a depth format. That
        // is a different refusal from the next, where the usage fits but the format is not
        // offered.
        di.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
        XrSwapchain wrong = XR_NULL_HANDLE;
        EXPECT_EQ(xrCreateSwapchain(c.session, &di, &wrong), XR_ERROR_FEATURE_UNSUPPORTED);
        di.format = VK_FORMAT_R16G16B16A16_SFLOAT;
        EXPECT_EQ(xrCreateSwapchain(c.session, &di, &wrong), XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED);
        XrSwapchainImageWaitInfo wi{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
        wi.timeout = XR_INFINITE_DURATION;
        for (int i = 0; i < 60 && c.state != XR_SESSION_STATE_EXITING; ++i) {
            c.pumpEvents();
            // Images are acquired only while the session runs. Rounds spent waiting for that count
            // towards the 60.
            if (!c.running) continue;
            uint32_t index = 0;
            // OpenXR demands acquire, wait, release in this order. The depth image is released
            // before `c.frame()`, which knows nothing of this local swapchain.
            ASSERT_EQ(xrAcquireSwapchainImage(depth, nullptr, &index), XR_SUCCESS);
            ASSERT_EQ(xrWaitSwapchainImage(depth, &wi), XR_SUCCESS);
            ASSERT_EQ(xrReleaseSwapchainImage(depth, nullptr), XR_SUCCESS);
            c.frame();
        }
        EXPECT_EQ(c.state, XR_SESSION_STATE_EXITING);
        // Must come before the client tears down the session, since destroying a session destroys
        // its swapchains and leaves this handle invalid.
        ASSERT_EQ(xrDestroySwapchain(depth), XR_SUCCESS);
        c.destroyExpectingSilence();
    }
    // Multisampled images are not read back, and the log says so.
    auto log = readLog(sc.logFile());
    ASSERT_GE(log.size(), 8u);
    // Here `probes` is an object with an `error` entry in place of the colours.
    EXPECT_TRUE(log[5]["probes"].contains("error"));
}

TEST(SimxrSwapchain, ImagesFollowTheScenarioAndTheRequest) {
    ScenarioClient sc(
        json{{"pacing", "fast"},
             {"system", {{"recommended_width", 96}, {"recommended_height", 48}, {"swapchain_images", 5}}}});
    Client& c = sc.client;
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    EXPECT_EQ(c.images.size(), 5u);
    uint32_t n = 0;
    // The usual two calls: a capacity of 0 asks for the count, the second call fills a list of
    // that size.
    ASSERT_EQ(xrEnumerateSwapchainFormats(c.session, 0, &n, nullptr), XR_SUCCESS);
    std::vector<int64_t> formats(n);
    ASSERT_EQ(xrEnumerateSwapchainFormats(c.session, n, &n, formats.data()), XR_SUCCESS);
    EXPECT_NE(std::find(formats.begin(), formats.end(), VK_FORMAT_R8G8B8A8_SRGB), formats.end());
    EXPECT_NE(std::find(formats.begin(), formats.end(), VK_FORMAT_B8G8R8A8_SRGB), formats.end());
    // Acquire hands out every image once before it wraps, and no more than
    // there are without a release.
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_FOCUSED));
    std::vector<uint32_t> order;
    XrSwapchainImageWaitInfo wi{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    wi.timeout = XR_INFINITE_DURATION;
    for (int i = 0; i < 5; ++i) {
        // 99 is no index of a five-image swapchain, so an output left unwritten would show in
        // `order`.
        uint32_t index = 99;
        ASSERT_EQ(xrAcquireSwapchainImage(c.swapchain, nullptr, &index), XR_SUCCESS);
        order.push_back(index);
    }
    uint32_t extra = 99;
    EXPECT_EQ(xrAcquireSwapchainImage(c.swapchain, nullptr, &extra), XR_ERROR_CALL_ORDER_INVALID);
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(xrReleaseSwapchainImage(c.swapchain, nullptr), XR_ERROR_CALL_ORDER_INVALID);  // nothing waited
    // Images are waited for and released one at a time, oldest acquired first. A second wait
    // before the release would itself be a call-order error.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(xrWaitSwapchainImage(c.swapchain, &wi), XR_SUCCESS);
        ASSERT_EQ(xrReleaseSwapchainImage(c.swapchain, nullptr), XR_SUCCESS);
    }
    EXPECT_EQ(xrWaitSwapchainImage(c.swapchain, &wi), XR_ERROR_CALL_ORDER_INVALID);  // nothing acquired
    // An ordinary frame after the refused calls shows that they left the swapchain usable.
    c.frame();
    c.destroyExpectingSilence();
}

}  // namespace
}  // namespace simxr_test
