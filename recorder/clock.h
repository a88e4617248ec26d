// The host's monotonic clock and the runtime extension that turns it into
// XrTime. The layer reads the clock on the application's thread (cheap);
// the writer turns readings into XrTime with an offset it asks the runtime
// for in each period: both conversions are the clock plus a constant.
#pragma once

#include <openxr/openxr.h>

#include <cstdint>

namespace qmx_recorder {

enum class ClockKind : uint8_t { none, timespec, win32 };

const char* clockExtension(ClockKind kind);  // null for none
// The clock this platform reads, and the function of its extension that
// converts it.
ClockKind hostClockKind();
const char* clockConversionFunction(ClockKind kind);
// Whether `name` is one of the extension's functions (both directions).
bool isClockFunction(ClockKind kind, const char* name);

// The host's monotonic clock in ns: CLOCK_MONOTONIC, or the performance
// counter on Windows (the clocks the two conversions take).
int64_t hostClockNs();

// XrTime minus hostClockNs() now, asked of the runtime through `convert`
// (the extension's to-XrTime function); false when it cannot say.
bool clockOffset(XrInstance instance, ClockKind kind, PFN_xrVoidFunction convert, int64_t* offset);

}  // namespace qmx_recorder
