/*
 * Folds each frame call's run of identical failures, kept per call in the context, into one report
 * at its start and one count at its end.
 */
#include "xr/xr_report.h"

namespace {

void sayRepeated(const XrContext* xr, FrameCall call, const RepeatedFailure& run) {
    // A single failure was already reported in full when its run began.
    if (run.count < 2) return;
    ConsoleStream console = openConsole();
    reportXrResult(console, kFrameCallMessages[static_cast<uint32_t>(call)], xr->m_instance, run.result);
    console.write(" (").writeNumber(run.count).write(" times in a row)");
}

}  // namespace

bool reportFrameCall(XrContext* xr, FrameCall call, XrResult result, bool failed) {
    if (isLoss(result)) xr->m_sessionRunning = 0;
    RepeatedFailure& run = xr->m_frameCallFailures[static_cast<uint32_t>(call)];
    if (failed && run.count > 0 && run.result == result) {
        ++run.count;
        return true;
    }
    // Has to precede the overwrite, which drops the old count: three equal failures, then a
    // success, end with "(3 times in a row)".
    sayRepeated(xr, call, run);
    run = RepeatedFailure{result, failed ? 1u : 0u};
    if (failed) {
        ConsoleStream console = openConsole();
        reportXrResult(console, kFrameCallMessages[static_cast<uint32_t>(call)], xr->m_instance, result);
    }
    return failed;
}

void closeFrameCallFailures(XrContext* xr) {
    for (uint32_t call = 0; call < kFrameCallCount; ++call) {
        sayRepeated(xr, static_cast<FrameCall>(call), xr->m_frameCallFailures[call]);
        // With the count at zero, a second close says nothing.
        xr->m_frameCallFailures[call] = RepeatedFailure{XR_SUCCESS, 0};
    }
}
