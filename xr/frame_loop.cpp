#include "xr/frame_loop.h"

#include "core/console.h"
#include "core/fatal_error.h"
#include "platform/platform.h"
#include "xr/headset_renderer.h"
#include "xr/input.h"
#include "xr/render_views.h"
#include "xr/xr_report.h"

namespace {

struct StateEntry {
    XrSessionState state;
    const char* label;
};

constexpr StateEntry kStates[] = {
    {XR_SESSION_STATE_IDLE, "[1] Idle"},
    {XR_SESSION_STATE_READY, "[2] Ready"},
    {XR_SESSION_STATE_SYNCHRONIZED, "[3] Synchronized"},
    {XR_SESSION_STATE_VISIBLE, "[4] Visible"},
    {XR_SESSION_STATE_FOCUSED, "[5] Focused"},
    {XR_SESSION_STATE_STOPPING, "[6] Stopping"},
    {XR_SESSION_STATE_LOSS_PENDING, "[7] Loss Pending"},
    {XR_SESSION_STATE_EXITING, "[8] Exiting"},
};

void beginSession(XrContext* xr) {
    const XrSessionBeginInfo info{
        .type = XR_TYPE_SESSION_BEGIN_INFO,
        .next = nullptr,
        .primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
    };
    if (!reportXrFailure(xr, xrBeginSession(xr->m_session, &info), "\nFailed to start OpenXR session. ")) {
        xr->m_sessionRunning = 1;
        // A frame waited in an earlier run of the session is no longer the
        // runtime's to begin.
        xr->m_frameWaited = 0;
    }
}

void endSession(XrContext* xr) {
    if (!reportXrFailure(xr, xrEndSession(xr->m_session), "\nFailed to end OpenXR session. ")) {
        xr->m_sessionRunning = 0;
    }
}

void changeSessionState(XrContext* xr, XrSessionState state) {
    ConsoleStream console = openConsole();
    for (const StateEntry& entry : kStates) {
        if (entry.state != state) continue;
        console.write("\nOpenXR Session State Change: ").write(entry.label);
        xr->m_sessionState = state;
        if (state == XR_SESSION_STATE_READY) beginSession(xr);
        if (state == XR_SESSION_STATE_STOPPING) endSession(xr);
        // A session about to be lost renders no more: the loop idles on its
        // sleep instead of spinning on frame calls that fail.
        if (state == XR_SESSION_STATE_LOSS_PENDING) xr->m_sessionRunning = 0;
        return;
    }
    console.write("\nOpenXR Unknown Session State ").writeNumber(static_cast<double>(state));
}

// An iteration the runtime did not pace: the loop takes its idle sleep, so
// that a call that keeps failing does not spin a core.
void backOff(const XrContext* xr) {
    if (xr->m_sessionRunning == 1) platformSleep(kIdleSleepMilliseconds);
}

// A failed wait gives no frame: nothing is begun or ended for it.
bool waitFrame(XrContext* xr) {
    XrFrameState frame{};
    frame.type = XR_TYPE_FRAME_STATE;
    if (reportFrameCallFailure(xr, FrameCall::waitFrame, xrWaitFrame(xr->m_session, nullptr, &frame))) return false;
    xr->m_waitedFrame = frame;
    xr->m_frameWaited = 1;
    return true;
}

// A waited frame stays waited until a begin succeeds (XR_FRAME_DISCARDED
// too) or the session goes: until then the loop tries again each iteration,
// handling events and quit requests in between.
bool beginFrame(XrContext* xr) {
    const bool failed = reportFrameCallFailure(xr, FrameCall::beginFrame, xrBeginFrame(xr->m_session, nullptr));
    if (!failed || xr->m_sessionRunning == 0) xr->m_frameWaited = 0;
    return !failed;
}

bool endFrame(XrContext* xr, XrTime displayTime, bool layerReady) {
    const XrCompositionLayerBaseHeader* layers[] = {
        reinterpret_cast<const XrCompositionLayerBaseHeader*>(&xr->m_projectionLayer)};
    const XrFrameEndInfo info{
        .type = XR_TYPE_FRAME_END_INFO,
        .next = nullptr,
        .displayTime = displayTime,
        .environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE,
        .layerCount = layerReady ? 1u : 0u,
        .layers = layerReady ? layers : nullptr,
    };
    return !reportFrameCallFailure(xr, FrameCall::endFrame, xrEndFrame(xr->m_session, &info));
}

// A press is read in every frame the session is focused, but the test steps
// only in shown frames: a press of a frame that was not shown is handed to
// the next one that is, as a press of that frame.
void carryPress(XrContext* xr, InputSnapshot* input) {
    const XrActionStateBoolean& button = input->startTestState;
    if (button.currentState && button.changedSinceLastSync) xr->m_pressCarried = 1;
    if (xr->m_pressCarried == 0) return;
    input->startTestState.currentState = XR_TRUE;
    input->startTestState.changedSinceLastSync = XR_TRUE;
}

// A recentre of the space everything is located in: the test follows it
// from the change's time on. Changes of other spaces move nothing of ours.
void followSpaceChange(XrContext* xr, const XrEventDataReferenceSpaceChangePending& change) {
    if (xr->m_appSpace == XR_NULL_HANDLE || change.session != xr->m_session ||
        change.referenceSpaceType != xr->m_appSpaceType) {
        return;
    }
    noteDriftTestSpaceChange(spaceChangeInWorld(change));
}

// Reported without a call: the handle was never made, so there is nothing to
// destroy and no result to name.
void destroyOrReport(XrContext* xr, bool exists, XrResult (*destroy)(XrContext*), const char* message) {
    if (exists) {
        reportXrFailure(xr, destroy(xr), message);
    } else {
        openConsole().write(message);
    }
}

}  // namespace

void pollEvent(XrContext* xr) {
    if (xr->m_systemFound != 1 || xr->m_instance == XR_NULL_HANDLE) return;
    XrEventDataBuffer event{};
    event.type = XR_TYPE_EVENT_DATA_BUFFER;
    // A lost instance is left to the frame calls, which say so once each
    // and stop the loop: here it would go unsaid.
    if (xrPollEvent(xr->m_instance, &event) != XR_SUCCESS) return;
    ConsoleStream console = openConsole();
    switch (event.type) {
        case XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING: {
            const auto& loss = reinterpret_cast<const XrEventDataInstanceLossPending&>(event);
            console.write("\nOpenXR: Instance Loss Pending at ").writeNumber(static_cast<double>(loss.lossTime));
            break;
        }
        case XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED:
            changeSessionState(xr, reinterpret_cast<const XrEventDataSessionStateChanged&>(event).state);
            break;
        case XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING:
            console.write("\nOpenXR: Reference Space Change Pending");
            followSpaceChange(xr, reinterpret_cast<const XrEventDataReferenceSpaceChangePending&>(event));
            break;
        case XR_TYPE_EVENT_DATA_EVENTS_LOST: {
            const auto& lost = reinterpret_cast<const XrEventDataEventsLost&>(event);
            console.write("\nOpenXR: Events Lost: ").writeNumber(lost.lostEventCount);
            break;
        }
        case XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED:
            console.write("\nOpenXR: Interaction Profile Changed");
            console.flush();
            recheckControllers(xr);
            break;
        default:
            console.write("\nOpenXR: Unhandled event ").writeNumber(static_cast<double>(event.type));
            break;
    }
}

SpaceChange spaceChangeInWorld(const XrEventDataReferenceSpaceChangePending& change) {
    const XrPosef& pose = change.poseInPreviousSpace;
    const XrQuaternionf& q = pose.orientation;
    // The world frame is OpenXR's turned about x (a proper rotation), so a
    // turn's axis goes over as positions do: (x, y, z) to (x, -z, y).
    return SpaceChange{
        .time = change.changeTime,
        .known = change.poseValid == XR_TRUE,
        .turn = Quaternion{q.x, -q.z, q.y, q.w},
        .origin = xrToWorld(Float3{pose.position.x, pose.position.y, pose.position.z}),
    };
}

void renderFrame(XrContext* xr) {
    if (xr->m_frameWaited == 0 && !waitFrame(xr)) return backOff(xr);
    if (!beginFrame(xr)) return backOff(xr);
    const XrFrameState frame = xr->m_waitedFrame;
    InputSnapshot input{};
    pollActions(xr, &input);
    carryPress(xr, &input);
    // Only a frame the runtime asks for and whose views are known shows what
    // is drawn, so only such a frame advances the test.
    bool stepped = false, layerReady = false;
    // A session lost while the controllers were read is drawn nothing.
    if (frame.shouldRender && xr->m_sessionRunning == 1) {
        layerReady = renderViews(xr, frame.predictedDisplayTime, &input, &stepped);
    }
    if (stepped) xr->m_pressCarried = 0;
    // A lost session ends nothing more.
    const bool ended = xr->m_sessionRunning == 1 && endFrame(xr, frame.predictedDisplayTime, layerReady);
    // The box (modal on Windows) comes once the runtime has the image and the
    // frame back.
    if (xr->m_drawFailureBox != nullptr) {
        showFatalErrorBox(xr->m_drawFailureBox);
        xr->m_drawFailureBox = nullptr;
    }
    if (!ended && xr->m_frameCallFailures[static_cast<uint32_t>(FrameCall::endFrame)].count > 1) backOff(xr);
}

void shutdownOpenXr(XrContext* xr) {
    closeFrameCallFailures(xr);
    destroyHeadsetRenderer(xr);
    for (XrSpace space : xr->m_handSpaces) {
        if (space != XR_NULL_HANDLE) xrDestroySpace(space);
    }
    destroyOrReport(
        xr, xr->m_appSpace != XR_NULL_HANDLE, [](XrContext* x) { return xrDestroySpace(x->m_appSpace); },
        "\nError during xrDestroySpace ");
    if (xr->m_swapchain != XR_NULL_HANDLE) xrDestroySwapchain(xr->m_swapchain);
    destroyOrReport(
        xr, xr->m_session != XR_NULL_HANDLE, [](XrContext* x) { return xrDestroySession(x->m_session); },
        "\nError during xrDestroySession ");
    destroyOrReport(
        xr, xr->m_instance != XR_NULL_HANDLE, [](XrContext* x) { return xrDestroyInstance(x->m_instance); },
        "\nError during xrDestroyInstance ");
}
