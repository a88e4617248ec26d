// The session code's one way of checking an OpenXR call: a failure is
// reported with its message and the result's name, and the caller is told.
#pragma once

#include <iterator>

#include "core/console.h"
#include "xr/openxr_instance.h"

// A lost session or instance renders no more: the loop idles on its sleep
// instead of spinning on calls that fail.
inline bool isLoss(XrResult result) { return result == XR_ERROR_SESSION_LOST || result == XR_ERROR_INSTANCE_LOST; }

// True when `result` is a failure, after reporting it with `message`.
inline bool reportXrFailure(const XrContext* xr, XrResult result, const char* message) {
    if (XR_SUCCEEDED(result)) return false;
    ConsoleStream console = openConsole();
    reportXrResult(console, message, xr->m_instance, result);
    return true;
}

// What each frame call's failure is reported with, in FrameCall's order.
#define QMX_FRAME_CALL_MESSAGE(call, message) message,
constexpr const char* kFrameCallMessages[] = {QMX_FRAME_CALLS(QMX_FRAME_CALL_MESSAGE)};
#undef QMX_FRAME_CALL_MESSAGE
static_assert(std::size(kFrameCallMessages) == kFrameCallCount);

// Reports the answer of a call made every frame, `failed` when it counts as
// a failure (some success codes do). A call that keeps failing the same way
// would fill the console at the frame rate: the first failure of a run is
// reported, the rest are counted, and the run is said once more with its
// count when the call works again or fails otherwise. A lost session or
// instance stops the frame loop. Returns `failed`.
bool reportFrameCall(XrContext* xr, FrameCall call, XrResult result, bool failed);

// True when `result` is a failure, reported as above.
inline bool reportFrameCallFailure(XrContext* xr, FrameCall call, XrResult result) {
    return reportFrameCall(xr, call, result, XR_FAILED(result));
}

// Says the count of every run of failures still going on; at shutdown,
// while the instance can still name the results.
void closeFrameCallFailures(XrContext* xr);
