// The start-up window's operating-system side: raw keyboard registration, a
// window with its placement, and the translation of the system's messages
// into the portable records below. What each message means is decided by the
// procedure the portable code hands over; the backend only carries it out.
#pragma once

#include <cstdint>

enum class WindowMessage : uint8_t {
    size,
    activate,
    close,
    eraseBackground,
    inputLanguageChange,
    getMinMaxInfo,
    input,
    timer,
    enterSizeMove,
    exitSizeMove,
    mouseMove,
    leftButtonDown,
    leftButtonUp,
    rightButtonDown,
    rightButtonUp,
    other,
};

enum class WindowSizeKind : uint8_t { restored, minimized, maximized, maxShow, maxHide };

// One keyboard record, read by the backend before the procedure sees it.
struct KeyInput {
    bool keyboard;    // the record is keyboard input
    bool foreground;  // it arrived while the program had the focus
    bool released;    // the key went up
    bool escape;      // the key is Escape
};

struct WindowEvent {
    WindowMessage message;
    WindowSizeKind sizeKind;  // size: what happened to the window
    uint32_t width;           // size: the new client area
    uint32_t height;
    KeyInput key;  // input
};

struct WindowReply {
    int64_t result;
    bool passToDefault;        // the system's default procedure, with the same arguments
    bool setMinimumTrackSize;  // getMinMaxInfo: to the size below, the rest as the system filled it
    uint32_t minimumWidth;
    uint32_t minimumHeight;
};

using WindowProcedure = WindowReply (*)(const WindowEvent& event);

struct WindowRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

struct WindowSetup {
    const char16_t* title;  // also the window class name
    uint32_t width;         // outer size
    uint32_t height;
    uint32_t iconId;         // the icon group among the executable's resources
    uint32_t minimumWidth;   // what the window may be shrunk to
    uint32_t minimumHeight;  // (on Windows the procedure's reply says so)
    WindowProcedure procedure;
};

enum class WindowCreation : uint8_t { created, noDisplay, classFailed, windowFailed };

// Registers the keyboard for raw input; false when the system refuses.
bool platformRegisterKeyboard();

// Creates the window at (0, 0), not yet shown. `moduleInstance` and `window`
// receive the native handles a Vulkan surface is made from.
WindowCreation platformCreateWindow(const WindowSetup& setup, void** moduleInstance, void** window);

// The primary monitor's rectangle, as the system knows it.
WindowRect platformPrimaryMonitor(void* window);

// Moves, sizes and shows the window on top; results are not looked at.
void platformPlaceWindow(void* window, int32_t x, int32_t y, uint32_t width, uint32_t height);

// Destroys the window. Its display connection stays for the surfaces made
// on it.
void platformDestroyWindow(void* window);

// Closes the display connection. Only once nothing made on it is alive (the
// tests, between servers); the program keeps it to the end.
void platformCloseDisplay();
