// The start-up window, seen from the X server: made and destroyed before the
// session, so that nothing of it is left once the session is focused.
#include <xcb/xcb.h>

#include <cstdlib>
#include <set>
#include <string>

#include "tests/e2e/e2e_support.h"
#include "tests/support/xvfb.h"

namespace qmx_e2e {
namespace {

// The windows made and destroyed on the root since the watch began, and the
// root's children now.
struct RootWatch {
    explicit RootWatch(const std::string& display) : connection(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection) != 0) return;
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    ~RootWatch() { xcb_disconnect(connection); }

    void look() {
        // Every event so far has come once the server answered a later request.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) created.insert(reinterpret_cast<xcb_create_notify_event_t*>(event)->window);
            if (type == XCB_DESTROY_NOTIFY) {
                destroyed.insert(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
            }
            std::free(event);
        }
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
        if (tree == nullptr) return;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) standing.insert(children[i]);
        std::free(tree);
        looked = true;
    }

    xcb_connection_t* connection;
    xcb_window_t root = 0;
    std::set<xcb_window_t> created, destroyed, standing;
    bool looked = false;
};

TEST(StartupWindowEndToEnd, IsGoneFromTheServerOnceTheSessionIsFocused) {
    qmx_test::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display.empty()) << xvfb.failure;
    RootWatch watch(xvfb.display);
    ASSERT_EQ(xcb_connection_has_error(watch.connection), 0);
    qmx_test::TempDir dir;
    const auto result = run({.scenario = qmx_test::fastScenario(),
                             .until = {"[5] Focused"},
                             .whileRunning = [&] { watch.look(); },
                             .display = xvfb.display},
                            dir);
    expectCleanRun(result);
    EXPECT_EQ(countOf(result.console, "\nNo display"), 0u) << result.console;
    ASSERT_TRUE(watch.looked) << "the root's children could not be listed";
    EXPECT_EQ(watch.created.size(), 1u) << "the program makes one top-level window";
    for (xcb_window_t window : watch.created) {
        EXPECT_EQ(watch.destroyed.count(window), 1u) << "window " << window << " was not destroyed";
        EXPECT_EQ(watch.standing.count(window), 0u) << "window " << window << " still stands";
    }
}

}  // namespace
}  // namespace qmx_e2e
