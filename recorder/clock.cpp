// The host's monotonic clock, and its conversion to the runtime's XrTime
// through XR_KHR_convert_timespec_time (Linux) or
// XR_KHR_win32_convert_performance_counter_time (Windows).
#if defined(_WIN32)
#include <windows.h>
#define XR_USE_PLATFORM_WIN32
#else
#include <time.h>
#define XR_USE_TIMESPEC
#endif
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <cstring>

#include "recorder/clock.h"

namespace qmx_recorder {

namespace {

constexpr int64_t kNsPerS = 1000000000;

// Each clock's extension and its two functions (to XrTime first), in the
// order of ClockKind.
struct ClockNames {
    const char* extension;
    const char* functions[2];
};
constexpr ClockNames kClocks[] = {
    {nullptr, {nullptr, nullptr}},
    {"XR_KHR_convert_timespec_time", {"xrConvertTimespecTimeToTimeKHR", "xrConvertTimeToTimespecTimeKHR"}},
    {"XR_KHR_win32_convert_performance_counter_time",
     {"xrConvertWin32PerformanceCounterToTimeKHR", "xrConvertTimeToWin32PerformanceCounterKHR"}},
};
// Catches a kind added after win32 only if win32 stops being the last one named here; namesOf()
// indexes the table by the kind's value with no range check, so order and length must match the
// enum.
static_assert(sizeof kClocks / sizeof kClocks[0] == static_cast<size_t>(ClockKind::win32) + 1, "one entry a kind");

const ClockNames& namesOf(ClockKind kind) { return kClocks[static_cast<size_t>(kind)]; }

// The platform's clock as its conversion takes it, and that reading in ns.
#if defined(_WIN32)
using Reading = LARGE_INTEGER;

int64_t counterFrequency() {
    // Performance counter frequency is fixed while the system runs, so it is asked for once, at
    // the first call.
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    return frequency;
}

Reading readClock() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter;
}

int64_t nanoseconds(const Reading& counter) {
    const int64_t c = counter.QuadPart, f = counterFrequency();
    // Whole seconds and the remainder are scaled apart, because c * kNsPerS would overflow 64 bits
    // after about 922 s at 10 MHz. With f = 10000000 and c = 25000003: 2 * 10^9 + 5000003 * 10^9 /
    // f = 2500000300 ns.
    return (c / f) * kNsPerS + (c % f) * kNsPerS / f;
}

XrResult toXrTime(PFN_xrVoidFunction convert, XrInstance instance, const Reading& reading, XrTime* time) {
    return reinterpret_cast<PFN_xrConvertWin32PerformanceCounterToTimeKHR>(convert)(instance, &reading, time);
}
#else
using Reading = timespec;

Reading readClock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// Widened before the multiplication, which would overflow where time_t has 32 bits.
int64_t nanoseconds(const Reading& ts) { return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec; }

XrResult toXrTime(PFN_xrVoidFunction convert, XrInstance instance, const Reading& reading, XrTime* time) {
    return reinterpret_cast<PFN_xrConvertTimespecTimeToTimeKHR>(convert)(instance, &reading, time);
}
#endif

}  // namespace

const char* clockExtension(ClockKind kind) { return namesOf(kind).extension; }

ClockKind hostClockKind() {
#if defined(_WIN32)
    return ClockKind::win32;
#else
    return ClockKind::timespec;
#endif
}

const char* clockConversionFunction(ClockKind kind) { return namesOf(kind).functions[0]; }

bool isClockFunction(ClockKind kind, const char* name) {
    // The entry for none holds null names, which strcmp must not be given.
    if (kind == ClockKind::none) return false;
    for (const char* candidate : namesOf(kind).functions) {
        if (std::strcmp(candidate, name) == 0) return true;
    }
    return false;
}

int64_t hostClockNs() { return nanoseconds(readClock()); }

bool clockOffset(XrInstance instance, ClockKind kind, PFN_xrVoidFunction convert, int64_t* offset) {
    // toXrTime() casts `convert` to this platform's function type, so another clock's function
    // must not get through.
    if (kind != hostClockKind() || convert == nullptr) return false;
    // One reading serves both sides of the subtraction, so the time the runtime call takes stays
    // out of the offset. If a reading of 5000 ns converts to 12000, the offset is 7000, and a
    // later reading of 6000 becomes 13000.
    const Reading now = readClock();
    XrTime time = 0;
    // On failure `*offset` keeps its earlier value.
    if (XR_FAILED(toXrTime(convert, instance, now, &time))) return false;
    *offset = time - nanoseconds(now);
    return true;
}

}  // namespace qmx_recorder
