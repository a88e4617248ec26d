// The session code's one way of checking an OpenXR call: a failure is
// reported with its message and the result's name, and the caller is told.
#pragma once

#include "core/console.h"
#include "xr/openxr_instance.h"

// True when `result` is a failure, after reporting it with `message`.
inline bool reportXrFailure(const XrContext* xr, XrResult result, const char* message) {
    if (XR_SUCCEEDED(result)) return false;
    ConsoleStream console = openConsole();
    reportXrResult(console, message, xr->m_instance, result);
    return true;
}
