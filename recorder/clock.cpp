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

#if defined(_WIN32)
int64_t counterFrequency() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    return frequency;
}
#endif

}  // namespace

const char* clockExtension(ClockKind kind) {
    switch (kind) {
        case ClockKind::timespec:
            return "XR_KHR_convert_timespec_time";
        case ClockKind::win32:
            return "XR_KHR_win32_convert_performance_counter_time";
        default:
            return nullptr;
    }
}

ClockKind hostClockKind() {
#if defined(_WIN32)
    return ClockKind::win32;
#else
    return ClockKind::timespec;
#endif
}

const char* clockConversionFunction(ClockKind kind) {
    switch (kind) {
        case ClockKind::timespec:
            return "xrConvertTimespecTimeToTimeKHR";
        case ClockKind::win32:
            return "xrConvertWin32PerformanceCounterToTimeKHR";
        default:
            return nullptr;
    }
}

bool isClockFunction(ClockKind kind, const char* name) {
    const char* const names[][2] = {
        {"xrConvertTimespecTimeToTimeKHR", "xrConvertTimeToTimespecTimeKHR"},
        {"xrConvertWin32PerformanceCounterToTimeKHR", "xrConvertTimeToWin32PerformanceCounterKHR"}};
    if (kind == ClockKind::none) return false;
    for (const char* candidate : names[kind == ClockKind::timespec ? 0 : 1]) {
        if (std::strcmp(candidate, name) == 0) return true;
    }
    return false;
}

int64_t hostClockNs() {
#if defined(_WIN32)
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const int64_t c = counter.QuadPart, f = counterFrequency();
    return (c / f) * kNsPerS + (c % f) * kNsPerS / f;
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
#endif
}

bool clockOffset(XrInstance instance, ClockKind kind, PFN_xrVoidFunction convert, int64_t* offset) {
    if (kind != hostClockKind() || convert == nullptr) return false;
    XrTime time = 0;
#if defined(_WIN32)
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const int64_t c = counter.QuadPart, f = counterFrequency();
    const int64_t host = (c / f) * kNsPerS + (c % f) * kNsPerS / f;
    if (XR_FAILED(
            reinterpret_cast<PFN_xrConvertWin32PerformanceCounterToTimeKHR>(convert)(instance, &counter, &time))) {
        return false;
    }
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t host = static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
    if (XR_FAILED(reinterpret_cast<PFN_xrConvertTimespecTimeToTimeKHR>(convert)(instance, &ts, &time))) return false;
#endif
    *offset = time - host;
    return true;
}

}  // namespace qmx_recorder
