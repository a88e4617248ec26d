// The start-up window on Windows: class, window, placement and the window
// procedure, which translates each message for the portable procedure and
// carries out its reply; and the keyboard's raw input.
#include <windows.h>

#include "platform/platform.h"
#include "platform/window.h"

namespace {

// Set before the window exists: messages arrive during its creation.
WindowProcedure g_procedure = nullptr;

// The two sizes hold for a 64-bit build only: the header is two 4-byte fields, a handle and a
// WPARAM, 4 + 4 + 8 + 8 = 24 bytes, and the largest device record adds another 24. A 32-bit build
// stops here.
static_assert(sizeof(RAWINPUTHEADER) == 24 && sizeof(RAWINPUT) == 48);

WindowSizeKind sizeKind(WPARAM kind) {
    switch (kind) {
        case SIZE_RESTORED:
            return WindowSizeKind::restored;
        case SIZE_MINIMIZED:
            return WindowSizeKind::minimized;
        case SIZE_MAXIMIZED:
            return WindowSizeKind::maximized;
        case SIZE_MAXSHOW:
            return WindowSizeKind::maxShow;
        // SIZE_MAXHIDE lands here together with values not listed above, so a kind always comes
        // back.
        default:
            return WindowSizeKind::maxHide;
    }
}

// The record behind WM_INPUT; a failed read ends the process at once.
KeyInput readRawKey(WPARAM wParam, LPARAM lParam) {
    RAWINPUT input = {};
    // Goes in as the room in `input` and is overwritten by the call, so it can't be a constant.
    UINT size = sizeof(input);
    const UINT read =
        GetRawInputData(reinterpret_cast<HRAWINPUT>(lParam), RID_INPUT, &input, &size, sizeof(RAWINPUTHEADER));
    // The error value is -1 in an unsigned return type, hence the cast; a test for a negative
    // number would never be true.
    if (read == static_cast<UINT>(-1)) platformExit(1);
    // The device data is a union, so its keyboard member means something only for a keyboard
    // record. For other devices `released` and `escape` stay false without the member being read.
    const bool keyboard = input.header.dwType == RIM_TYPEKEYBOARD;
    return KeyInput{
        .keyboard = keyboard,
        .foreground = GET_RAWINPUT_CODE_WPARAM(wParam) == RIM_INPUT,
        .released = keyboard && (input.data.keyboard.Flags & RI_KEY_BREAK) != 0,
        .escape = keyboard && input.data.keyboard.VKey == VK_ESCAPE,
    };
}

// Only size and input events carry details; the fields not named in an initializer are zero. For
// WM_INPUT the record is read here, before the portable procedure runs.
WindowEvent translate(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SIZE:
            // The client size is packed into lParam, width in the low 16 bits and height in the
            // next 16: 0x02D00500 gives 0x0500 = 1280 by 0x02D0 = 720.
            return WindowEvent{.message = WindowMessage::size,
                               .sizeKind = sizeKind(wParam),
                               .width = LOWORD(lParam),
                               .height = HIWORD(lParam)};
        case WM_ACTIVATE:
            return WindowEvent{.message = WindowMessage::activate};
        case WM_CLOSE:
            return WindowEvent{.message = WindowMessage::close};
        case WM_ERASEBKGND:
            return WindowEvent{.message = WindowMessage::eraseBackground};
        case WM_INPUTLANGCHANGE:
            return WindowEvent{.message = WindowMessage::inputLanguageChange};
        case WM_GETMINMAXINFO:
            return WindowEvent{.message = WindowMessage::getMinMaxInfo};
        case WM_INPUT:
            return WindowEvent{.message = WindowMessage::input, .key = readRawKey(wParam, lParam)};
        case WM_TIMER:
            return WindowEvent{.message = WindowMessage::timer};
        case WM_ENTERSIZEMOVE:
            return WindowEvent{.message = WindowMessage::enterSizeMove};
        case WM_EXITSIZEMOVE:
            return WindowEvent{.message = WindowMessage::exitSizeMove};
        case WM_MOUSEMOVE:
            return WindowEvent{.message = WindowMessage::mouseMove};
        case WM_LBUTTONDOWN:
            return WindowEvent{.message = WindowMessage::leftButtonDown};
        case WM_LBUTTONUP:
            return WindowEvent{.message = WindowMessage::leftButtonUp};
        case WM_RBUTTONDOWN:
            return WindowEvent{.message = WindowMessage::rightButtonDown};
        case WM_RBUTTONUP:
            return WindowEvent{.message = WindowMessage::rightButtonUp};
        default:
            // Unlisted messages reach the procedure too, so it also decides whether they get the
            // default handling.
            return WindowEvent{.message = WindowMessage::other};
    }
}

LRESULT CALLBACK startupWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (g_procedure == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    const WindowReply reply = g_procedure(translate(message, wParam, lParam));
    // The original arguments go on, not the translated event. This matters during creation:
    // WM_NCCREATE arrives as `other`, and answering it with 0 instead of passing it on makes
    // CreateWindowExW fail.
    if (reply.passToDefault) return DefWindowProcW(window, message, wParam, lParam);
    if (reply.setMinimumTrackSize) {
        // lParam is a MINMAXINFO pointer only for WM_GETMINMAXINFO, so the procedure may set this
        // flag only when it answers getMinMaxInfo. A reply that also sets passToDefault has
        // already returned above, its limits unused.
        MINMAXINFO* limits = reinterpret_cast<MINMAXINFO*>(lParam);
        limits->ptMinTrackSize.x = static_cast<LONG>(reply.minimumWidth);
        limits->ptMinTrackSize.y = static_cast<LONG>(reply.minimumHeight);
    }
    return static_cast<LRESULT>(reply.result);
}

HWND handle(void* window) { return static_cast<HWND>(window); }

}  // namespace

bool platformRegisterKeyboard() {
    // Keyboard (generic desktop page, usage 6); no target: input follows the focus.
    const RAWINPUTDEVICE device = {.usUsagePage = 1, .usUsage = 6, .dwFlags = 0, .hwndTarget = nullptr};
    // Two 2-byte fields, a 4-byte one and an 8-byte handle: 16 bytes, again a 64-bit layout.
    static_assert(sizeof(RAWINPUTDEVICE) == 16);
    return RegisterRawInputDevices(&device, 1, sizeof(device)) != FALSE;
}

// On failure `*window` stays null, while `*moduleInstance` is set in every case. The minimum size
// in `setup` isn't read here.
WindowCreation platformCreateWindow(const WindowSetup& setup, void** moduleInstance, void** window) {
    *window = nullptr;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    *moduleInstance = instance;
    // wchar_t is 16 bits wide on Windows, like char16_t, so the text is reinterpreted and not
    // converted.
    const wchar_t* title = reinterpret_cast<const wchar_t*>(setup.title);
    // A missing icon gives null, which the class accepts: the system then shows a default one.
    HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(setup.iconId));
    const WNDCLASSEXW windowClass = {
        .cbSize = sizeof(WNDCLASSEXW),
        .style = CS_HREDRAW | CS_VREDRAW,
        .lpfnWndProc = startupWindowProc,
        .cbClsExtra = 0,
        .cbWndExtra = 0,
        .hInstance = instance,
        .hIcon = icon,
        .hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)),  // an id, not a string
        .hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)),
        .lpszMenuName = nullptr,
        .lpszClassName = title,
        .hIconSm = icon,
    };
    // A title that is still registered as a class from an earlier call fails here, because class
    // names are unique within a module.
    if (RegisterClassExW(&windowClass) == 0) return WindowCreation::classFailed;
    g_procedure = setup.procedure;
    // WS_VISIBLE is left out, so the window stays hidden until platformPlaceWindow shows it.
    // Messages already reach startupWindowProc inside this call.
    HWND created = CreateWindowExW(0, title, title, WS_OVERLAPPEDWINDOW, 0, 0, static_cast<int>(setup.width),
                                   static_cast<int>(setup.height), nullptr, nullptr, instance, nullptr);
    if (created == nullptr) return WindowCreation::windowFailed;
    *window = created;
    return WindowCreation::created;
}

// The default flag counts only for a window that touches no monitor; otherwise the one it overlaps
// most is taken. Right after creation the window's corner is at (0, 0), which is the primary
// monitor's top left corner.
WindowRect platformPrimaryMonitor(void* window) {
    MONITORINFO info = {};
    // The call fails without the size; the rectangle would then be the zeros set above.
    info.cbSize = sizeof(info);
    GetMonitorInfoW(MonitorFromWindow(handle(window), MONITOR_DEFAULTTOPRIMARY), &info);
    const RECT& r = info.rcMonitor;
    return WindowRect{r.left, r.top, r.right, r.bottom};
}

void platformPlaceWindow(void* window, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    // HWND_TOP raises the window once; it doesn't keep it above other windows later.
    SetWindowPos(handle(window), HWND_TOP, x, y, static_cast<int>(width), static_cast<int>(height), SWP_SHOWWINDOW);
}

// Windows lets only the thread that created a window destroy it, so this belongs on the thread
// that called platformCreateWindow.
void platformDestroyWindow(void* window) { DestroyWindow(handle(window)); }

// Windows has no display connection to close, so callers may call this on every platform.
void platformCloseDisplay() {}
