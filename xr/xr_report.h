// The session code's one way of checking an OpenXR call: a failure is
// reported with its message and the result's name, and the caller is told.
#pragma once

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
