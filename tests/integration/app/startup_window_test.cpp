// The start-up window on X11 (a private Xvfb) with the renderer's surface
// and desktop swapchain: placement, a resize that recreates the swapchain,
// the close request and Escape, and the window destroyed before the
// swapchain, as start-up does.
#include <stdlib.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "app/startup_window_steps.h"
#include "platform/platform.h"
#include "platform/startup_window.h"
#include "platform/window.h"
#include "render/desktop_swapchain.h"
#include "tests/support/renderer_fixture.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/xvfb.h"

namespace render_test {
namespace {

// Xvfb's keyboard map, the usual one for PC keyboards.
constexpr uint8_t kEscapeKeycode = 9;
constexpr uint8_t kLetterAKeycode = 38;
// Generous for a loaded machine: the events travel through the X server.
constexpr auto kEventWait = std::chrono::seconds(20);

class StartupWindowOnX11 : public RendererTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(server.display.empty()) << server.failure;
        setenv("DISPLAY", server.display.c_str(), 1);
        // Mesa's X11 swapchains have 3 images at least unless told otherwise.
        setenv("vk_x11_override_min_image_count", "2", 1);
        setenv("vk_x11_strict_image_count", "true", 1);
        RendererTest::SetUp();
        observer = xcb_connect(server.display.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(observer), 0);
    }

    void TearDown() override {
        RendererTest::TearDown();
        platformCloseDisplay();
        xcb_disconnect(observer);
    }

    xcb_window_t window() const {
        return static_cast<xcb_window_t>(reinterpret_cast<uintptr_t>(g_app.startupWindow->window));
    }

    // Pumps the queue as the main loop would, until `done` or the deadline;
    // true when a quit message came by.
    template <typename Done>
    bool pumpUntil(Done done, const char* what) {
        bool quit = false;
        const auto deadline = std::chrono::steady_clock::now() + kEventWait;
        while (!done(quit) && std::chrono::steady_clock::now() < deadline) {
            bool isQuit = false;
            while (platformPumpMessage(&isQuit)) quit = quit || isQuit;
            platformSleep(5);
        }
        EXPECT_TRUE(done(quit)) << "waited " << kEventWait.count() << " s for " << what;
        return quit;
    }

    // Every event sent so far has reached the window's connection once the
    // server answered a request sent after them.
    void sync() { roundTrip(observer); }

    // The server takes each client's requests in order but interleaves the
    // clients as it likes: the program's placement and properties have been
    // carried out only once its own connection had an answer after them.
    void syncProgram() { roundTrip(static_cast<xcb_connection_t*>(g_app.startupWindow->moduleInstance)); }

    static void roundTrip(xcb_connection_t* c) {
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    void sendKey(uint8_t responseType, uint8_t keycode) {
        xcb_key_press_event_t key = {};
        key.response_type = responseType;
        key.detail = keycode;
        key.root = xcb_setup_roots_iterator(xcb_get_setup(observer)).data->root;
        key.event = window();
        key.same_screen = 1;
        xcb_send_event(observer, 0, window(), XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE,
                       reinterpret_cast<const char*>(&key));
        sync();
    }

    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(observer, xcb_intern_atom(observer, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    }

    qmx_test::Xvfb server{1920, 1080};
    xcb_connection_t* observer = nullptr;
};

TEST_F(StartupWindowOnX11, IsPlacedLeftOfThePrimaryMonitorWithItsTitleAndIcon) {
    EXPECT_EQ(qmx_test::captureStandardOutput([] { createStartupWindow(); }), "");
    ASSERT_NE(g_app.startupWindow->window, nullptr);
    syncProgram();
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(observer, xcb_get_geometry(observer, window()), nullptr);
    ASSERT_NE(geometry, nullptr);
    EXPECT_EQ(geometry->x, -880);
    EXPECT_EQ(geometry->y, 140);
    EXPECT_EQ(geometry->width, 800);
    EXPECT_EQ(geometry->height, 800);
    std::free(geometry);

    xcb_get_property_reply_t* title = xcb_get_property_reply(
        observer, xcb_get_property(observer, 0, window(), atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 64), nullptr);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(xcb_get_property_value(title)),
                          size_t(xcb_get_property_value_length(title))),
              "Quandelmoritex");
    std::free(title);
    xcb_get_property_reply_t* icon = xcb_get_property_reply(
        observer, xcb_get_property(observer, 0, window(), atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 0, 2), nullptr);
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(xcb_get_property_value_length(icon), 8);
    const uint32_t* size = static_cast<const uint32_t*>(xcb_get_property_value(icon));
    EXPECT_EQ(size[0], 16u) << "the icon's first picture";
    EXPECT_EQ(size[1], 16u);
    std::free(icon);
    destroyStartupWindow();
}

TEST_F(StartupWindowOnX11, ResizingRecreatesTheSwapchainAndTheWindowMayGoBeforeIt) {
    createStartupWindow();
    const std::string printed = startRenderer();
    EXPECT_EQ(printed, "\nOpenXR wants different gpu") << "no fallback for lavapipe's surface";
    ASSERT_NE(vk().swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(vk().colorFormat, VK_FORMAT_B8G8R8A8_SRGB);
    EXPECT_EQ(vk().swapchainExtent.width, 800u);
    EXPECT_EQ(vk().swapchainExtent.height, 800u);
    for (const SwapchainImage& image : vk().swapchainImages) EXPECT_NE(image.view, VK_NULL_HANDLE);
    EXPECT_NE(vk().r_colorBufferMS.view, VK_NULL_HANDLE);
    EXPECT_NE(vk().r_depthBufferMS.view, VK_NULL_HANDLE);

    const uint32_t size[] = {640, 480};
    xcb_configure_window(observer, window(), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_flush(observer);
    pumpUntil([&](bool) { return vk().swapchainExtent.width == 640; }, "the swapchain to take the new size");
    EXPECT_EQ(vk().swapchainExtent.height, 480u);
    ASSERT_NE(vk().swapchain, VK_NULL_HANDLE);
    for (const SwapchainImage& image : vk().swapchainImages) EXPECT_NE(image.view, VK_NULL_HANDLE);
    EXPECT_NE(vk().r_colorBufferMS.view, VK_NULL_HANDLE);

    // Start-up's last step before the session; the swapchain lives on, and
    // the teardown (with the layer's leak report) follows much later.
    destroyStartupWindow();
    platformSleep(100);
    bool isQuit = false;
    while (platformPumpMessage(&isQuit)) EXPECT_FALSE(isQuit);
}

// Each resize in turn, from the one before it: one that changes the width or
// the height alone is a resize too.
TEST_F(StartupWindowOnX11, EveryResizeReachesTheSwapchainWhicheverSideChanged) {
    struct Resize {
        const char* what;
        uint32_t width, height;
    };
    const Resize resizes[] = {
        {"both sides", 640, 480},
        {"the height alone, taller", 640, 600},
        {"the width alone, narrower", 500, 600},
        {"the height alone, lower", 500, 360},
        {"the width alone, wider", 720, 360},
        {"both back", 800, 800},
    };
    createStartupWindow();
    startRenderer();
    ASSERT_NE(vk().swapchain, VK_NULL_HANDLE);
    for (const Resize& r : resizes) {
        SCOPED_TRACE(r.what);
        const uint32_t size[] = {r.width, r.height};
        xcb_configure_window(observer, window(), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_flush(observer);
        pumpUntil(
            [&](bool) { return vk().swapchainExtent.width == r.width && vk().swapchainExtent.height == r.height; },
            "the swapchain to take the new size");
        EXPECT_EQ(vk().swapchainExtent.width, r.width);
        EXPECT_EQ(vk().swapchainExtent.height, r.height);
        ASSERT_NE(vk().swapchain, VK_NULL_HANDLE);
    }
    destroyStartupWindow();
}

TEST_F(StartupWindowOnX11, TheCloseRequestAndEscapePressedEachPostOneQuit) {
    createStartupWindow();
    sync();
    const xcb_atom_t protocols = atom("WM_PROTOCOLS");
    xcb_client_message_event_t close = {};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = window();
    close.type = protocols;
    close.data.data32[0] = atom("WM_DELETE_WINDOW");
    xcb_send_event(observer, 0, window(), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&close));
    sync();
    EXPECT_TRUE(pumpUntil([](bool quit) { return quit; }, "the quit message of the close request"));

    // Neither a release nor another key asks to quit; the window is still there.
    sendKey(XCB_KEY_RELEASE, kEscapeKeycode);
    sendKey(XCB_KEY_PRESS, kLetterAKeycode);
    bool isQuit = false;
    platformSleep(100);
    while (platformPumpMessage(&isQuit)) EXPECT_FALSE(isQuit) << "only Escape pressed asks to quit";

    sendKey(XCB_KEY_PRESS, kEscapeKeycode);
    EXPECT_TRUE(pumpUntil([](bool quit) { return quit; }, "the quit message of Escape"));
    destroyStartupWindow();
}

TEST_F(StartupWindowOnX11, ASurfaceOfThreeImagesWarnsAndViewsTheFirstTwo) {
    unsetenv("vk_x11_override_min_image_count");
    unsetenv("vk_x11_strict_image_count");
    createStartupWindow();
    const std::string boxes = qmx_test::captureStandardError([] { startRenderer(); });
    EXPECT_NE(boxes.find("Fatal Error: swapchainImageCount is not 2"), std::string::npos) << boxes;
    for (const SwapchainImage& image : vk().swapchainImages) EXPECT_NE(image.view, VK_NULL_HANDLE);
    destroyStartupWindow();
}

}  // namespace
}  // namespace render_test
