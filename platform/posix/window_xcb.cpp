// The start-up window on X11 through XCB: a plain top-level window placed
// by the same rule as on Windows, whose close request, key presses and size
// changes reach the portable procedure when the message queue is pumped.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/icon_bitmaps.h"
#include "platform/posix/resource_table.h"
#include "platform/utf8.h"
#include "platform/posix/window_events.h"
#include "platform/window.h"

namespace {

constexpr uint32_t kEscapeKeysym = 0xff1b;
constexpr uint32_t kEscapeKeycodeSlots = 8;
constexpr uint32_t kTitleBytes = 256;

// The one display connection: opened with the window, kept while surfaces
// made on it may live, so a later window reuses it.
struct X11State {
    xcb_connection_t* connection;
    // Points into setup data that the connection owns: valid until xcb_disconnect, and not freed
    // separately.
    xcb_screen_t* screen;
    xcb_window_t window;
    // Both atoms are interned for each new window; translate compares client messages with them to
    // recognise a close request.
    xcb_atom_t protocols;
    xcb_atom_t deleteWindow;
    WindowProcedure procedure;
    // The size last reported, or at first the size asked for.
    uint32_t width;
    uint32_t height;
    // Set by an unmap and cleared by the next map, which tells a window coming back from one shown
    // for the first time.
    bool unmapped;
    uint8_t escapeKeycodes[kEscapeKeycodeSlots];
    uint32_t escapeKeycodeCount;
};

X11State g_x11 = {};

// Waits for the server's answer, so each call costs a round trip. The 0 lets the server create a
// name it does not know yet; XCB_ATOM_NONE therefore stands for a failed request. The reply
// belongs to the caller, hence the free.
xcb_atom_t internAtom(const char* name) {
    xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(g_x11.connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(g_x11.connection, cookie, nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

bool openDisplay() {
    if (g_x11.connection != nullptr) return true;
    // Without DISPLAY there is nothing to connect to; libxcb would say the same.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') return false;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect returns an object even when it fails, so the error has to be asked for and the
    // object still has to be released.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Screen number 1 means one step along the list of roots. The rem check stops at the list's
    // end, and running out counts as having no display.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return false;
    }
    // Stored only after every check has passed, so a failed attempt leaves the connection null and
    // a later call tries again.
    g_x11.connection = connection;
    g_x11.screen = screens.data;
    return true;
}

// The key codes that give Escape; X has no fixed code for a key.
void findEscapeKeycodes() {
    const xcb_setup_t* setup = xcb_get_setup(g_x11.connection);
    const uint8_t first = setup->min_keycode;
    // Key codes 8 to 255, the widest range X allows, make 248, which still fits the byte that the
    // request takes.
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        g_x11.connection, xcb_get_keyboard_mapping(g_x11.connection, first, count), nullptr);
    // Reset before the reply is looked at: without a mapping no key counts as Escape, and codes
    // from an earlier window do not linger.
    g_x11.escapeKeycodeCount = 0;
    if (reply == nullptr) return;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    const int total = xcb_get_keyboard_mapping_keysyms_length(reply);
    const int perKeycode = reply->keysyms_per_keycode;
    // The table holds perKeycode symbols for each key code in turn. With first = 8 and 7 symbols
    // per code, index 7 belongs to code 8 + 7 / 7 = 9. The perKeycode test also keeps the division
    // from dividing by zero.
    for (int i = 0; i < total && perKeycode > 0; ++i) {
        if (keysyms[i] != kEscapeKeysym || g_x11.escapeKeycodeCount == kEscapeKeycodeSlots) continue;
        const uint8_t keycode = static_cast<uint8_t>(first + i / perKeycode);
        const uint32_t n = g_x11.escapeKeycodeCount;
        // One key may list Escape at several shift levels. Those entries are neighbours, so
        // comparing with the last stored code is enough to keep duplicates out.
        if (n == 0 || g_x11.escapeKeycodes[n - 1] != keycode)
            g_x11.escapeKeycodes[g_x11.escapeKeycodeCount++] = keycode;
    }
    std::free(reply);
}

bool isEscape(uint8_t keycode) {
    for (uint32_t i = 0; i < g_x11.escapeKeycodeCount; ++i) {
        if (g_x11.escapeKeycodes[i] == keycode) return true;
    }
    return false;
}

void setTitle(const char16_t* title) {
    char text[kTitleBytes];
    uint32_t length = 0;
    while (title[length] != u'\0') ++length;
    const uint32_t bytes = utf16ToUtf8(title, length, text, sizeof(text));
    xcb_connection_t* c = g_x11.connection;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, g_x11.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, bytes, text);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, g_x11.window, internAtom("_NET_WM_NAME"), internAtom("UTF8_STRING"),
                        8, bytes, text);
    // WM_CLASS: instance and class name, each NUL-terminated.
    char wmClass[2 * kTitleBytes];
    std::memcpy(wmClass, text, bytes);
    wmClass[bytes] = '\0';
    std::memcpy(wmClass + bytes + 1, text, bytes);
    wmClass[2 * bytes + 1] = '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, g_x11.window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 2 * bytes + 2,
                        wmClass);
}

// WM_NORMAL_HINTS with only the minimum size (ICCCM's WM_SIZE_HINTS).
void setMinimumSize(uint32_t width, uint32_t height) {
    constexpr uint32_t kMinimumSizeFlag = 1u << 4;
    uint32_t hints[18] = {};
    // The flag word says which fields count, so the others can stay zero. The minimum width and
    // height sit at places 5 and 6.
    hints[0] = kMinimumSizeFlag;
    hints[5] = width;
    hints[6] = height;
    xcb_change_property(g_x11.connection, XCB_PROP_MODE_REPLACE, g_x11.window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
}

// _NET_WM_ICON from the icon group's 32-bit bitmap pictures; the PNG ones
// (the large sizes) are left to Windows.
void setIcon(uint32_t iconId) {
    // Room for one picture each of 16, 32, 48 and 64 pixels square, 7688 words in all. Being
    // static, the 30752 bytes stay off the stack, and each call overwrites them. A 256-pixel
    // bitmap would need 65538 words, so decodeIconBitmaps passes it over.
    static uint32_t words[2 + 16 * 16 + 2 + 32 * 32 + 2 + 48 * 48 + 2 + 64 * 64];
    const EmbeddedResource* icon = findEmbeddedResource(iconId, kResourceTypeIcon);
    if (icon == nullptr) return;
    const uint32_t count = decodeIconBitmaps(icon->begin, static_cast<uint32_t>(icon->end - icon->begin), words,
                                             sizeof(words) / sizeof(words[0]));
    if (count == 0) return;
    xcb_change_property(g_x11.connection, XCB_PROP_MODE_REPLACE, g_x11.window, internAtom("_NET_WM_ICON"),
                        XCB_ATOM_CARDINAL, 32, count, words);
}

// The procedure is null before a window exists and after it is destroyed, so events still queued
// for a window that is gone end here.
void dispatch(const WindowEvent& event) {
    if (g_x11.procedure != nullptr) g_x11.procedure(event);
}

void dispatchSize(WindowSizeKind kind, uint32_t width, uint32_t height) {
    dispatch(WindowEvent{.message = WindowMessage::size, .sizeKind = kind, .width = width, .height = height});
}

void translate(const xcb_generic_event_t* event) {
    // The top bit marks an event that another client sent, as window managers do with close
    // requests. Without the mask those would miss their case.
    switch (event->response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY: {
            const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            if (configure->window != g_x11.window) return;
            // A move also raises this event; with the size unchanged there is nothing to report.
            if (configure->width == g_x11.width && configure->height == g_x11.height) return;
            g_x11.width = configure->width;
            g_x11.height = configure->height;
            dispatchSize(WindowSizeKind::restored, g_x11.width, g_x11.height);
            return;
        }
        case XCB_UNMAP_NOTIFY:
            if (reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window != g_x11.window) return;
            g_x11.unmapped = true;
            // The zeros go only into the event. g_x11 keeps the real size, which the next map
            // reports again.
            dispatchSize(WindowSizeKind::minimized, 0, 0);
            return;
        case XCB_MAP_NOTIFY:
            // Shown again after being iconified; the first map is the window's showing.
            if (reinterpret_cast<const xcb_map_notify_event_t*>(event)->window != g_x11.window || !g_x11.unmapped)
                return;
            g_x11.unmapped = false;
            dispatchSize(WindowSizeKind::restored, g_x11.width, g_x11.height);
            return;
        case XCB_CLIENT_MESSAGE: {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
            // WM_PROTOCOLS messages carry the protocol in their first data word, so both atoms
            // must match. The window is not destroyed here; the procedure decides what a close
            // request leads to.
            if (message->type == g_x11.protocols && message->data.data32[0] == g_x11.deleteWindow) {
                dispatch(WindowEvent{.message = WindowMessage::close});
            }
            return;
        }
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            // X sends key events only to the window with the focus.
            const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
            // Releases and keys other than Escape are passed on as well; the flags let the
            // procedure pick out what counts.
            dispatch(WindowEvent{
                .message = WindowMessage::input,
                .key = {.keyboard = true,
                        .foreground = true,
                        .released = (event->response_type & 0x7f) == XCB_KEY_RELEASE,
                        .escape = isEscape(key->detail)},
            });
            return;
        }
        // Gaining and losing the focus give the same message, without saying which it was.
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT:
            dispatch(WindowEvent{.message = WindowMessage::activate});
            return;
        default:
            // Errors and everything else: nothing to do, no default procedure.
            return;
    }
}

}  // namespace

bool platformRegisterKeyboard() {
    // Key presses come with the window's events; there is nothing to register.
    return true;
}

// Creates the window but does not show it; platformPlaceWindow does that. On failure both out
// pointers stay null, and after windowFailed the connection stays open for another attempt.
WindowCreation platformCreateWindow(const WindowSetup& setup, void** moduleInstance, void** window) {
    *moduleInstance = nullptr;
    *window = nullptr;
    if (!openDisplay()) return WindowCreation::noDisplay;
    xcb_connection_t* c = g_x11.connection;
    const xcb_window_t id = xcb_generate_id(c);
    // The values must follow the order of the mask bits: background pixel, then event mask.
    const uint32_t values[] = {
        g_x11.screen->black_pixel,
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
            XCB_EVENT_MASK_FOCUS_CHANGE,
    };
    const xcb_void_cookie_t cookie = xcb_create_window_checked(
        c, XCB_COPY_FROM_PARENT, id, g_x11.screen->root, 0, 0, static_cast<uint16_t>(setup.width),
        static_cast<uint16_t>(setup.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, g_x11.screen->root_visual,
        XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    // Waits for the server's verdict, so a refused window is reported here and not later as an
    // error among the events.
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    if (error != nullptr) {
        std::free(error);
        return WindowCreation::windowFailed;
    }
    // Set before the helpers below run, since they write their properties to g_x11.window.
    g_x11.window = id;
    g_x11.procedure = setup.procedure;
    g_x11.width = setup.width;
    g_x11.height = setup.height;
    g_x11.unmapped = false;
    g_x11.protocols = internAtom("WM_PROTOCOLS");
    g_x11.deleteWindow = internAtom("WM_DELETE_WINDOW");
    // Announces that the window takes close requests as messages. Without it a window manager
    // would typically cut the whole connection to close the window.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, g_x11.protocols, XCB_ATOM_ATOM, 32, 1, &g_x11.deleteWindow);
    setTitle(setup.title);
    setMinimumSize(setup.minimumWidth, setup.minimumHeight);
    setIcon(setup.iconId);
    findEscapeKeycodes();
    // XCB buffers requests; this sends whatever is still waiting.
    xcb_flush(c);
    *moduleInstance = c;
    *window = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    return WindowCreation::created;
}

// Needs an open display, so platformCreateWindow has to succeed first. Starts from the whole
// screen and returns that whenever a step towards the primary monitor fails: no RandR, no primary
// output, or an output that drives no picture.
WindowRect platformPrimaryMonitor(void*) {
    xcb_connection_t* c = g_x11.connection;
    const xcb_screen_t* screen = g_x11.screen;
    WindowRect rect = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr == nullptr || randr->present == 0) return rect;
    xcb_randr_get_output_primary_reply_t* primary =
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, screen->root), nullptr);
    if (primary == nullptr) return rect;
    // The id is copied out before the reply is freed; the two queries below follow the same
    // pattern.
    const xcb_randr_output_t output = primary->output;
    std::free(primary);
    if (output == XCB_NONE) return rect;
    xcb_randr_get_output_info_reply_t* info =
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr);
    if (info == nullptr) return rect;
    const xcb_randr_crtc_t crtc = info->crtc;
    std::free(info);
    if (crtc == XCB_NONE) return rect;
    xcb_randr_get_crtc_info_reply_t* geometry =
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, XCB_CURRENT_TIME), nullptr);
    if (geometry == nullptr) return rect;
    // Right and bottom are exclusive: a 1920-wide monitor at x = 1920 gives left 1920 and right
    // 3840.
    rect = {geometry->x, geometry->y, geometry->x + geometry->width, geometry->y + geometry->height};
    std::free(geometry);
    return rect;
}

void platformPlaceWindow(void* window, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    const xcb_window_t id = static_cast<xcb_window_t>(reinterpret_cast<uintptr_t>(window));
    // Again in mask-bit order. A negative x such as -880 keeps its bit pattern in the cast, and
    // the server reads the low 16 bits as a signed number.
    const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), width, height, XCB_STACK_MODE_ABOVE};
    xcb_configure_window(g_x11.connection, id,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         values);
    // Mapped after the configure request, so the window has its place and size before it first
    // appears.
    xcb_map_window(g_x11.connection, id);
    xcb_flush(g_x11.connection);
}

void platformDestroyWindow(void* window) {
    const xcb_window_t id = static_cast<xcb_window_t>(reinterpret_cast<uintptr_t>(window));
    xcb_destroy_window(g_x11.connection, id);
    xcb_flush(g_x11.connection);
    // Cleared only if this is the current window, so destroying an older one leaves its
    // successor's events working. The connection stays open until platformCloseDisplay.
    if (g_x11.window == id) {
        g_x11.window = XCB_NONE;
        g_x11.procedure = nullptr;
    }
}

// Does not wait for an event. True means that one was taken off the queue, even if translate
// ignored it. The event is freed here, after the procedure has run.
bool dispatchX11Event() {
    if (g_x11.connection == nullptr) return false;
    xcb_generic_event_t* event = xcb_poll_for_event(g_x11.connection);
    if (event == nullptr) return false;
    translate(event);
    std::free(event);
    return true;
}

// Call it after the window and any surfaces made on the connection are gone. Zeroing the state
// lets openDisplay connect afresh and makes a second call do nothing.
void platformCloseDisplay() {
    if (g_x11.connection == nullptr) return;
    xcb_disconnect(g_x11.connection);
    g_x11 = {};
}
