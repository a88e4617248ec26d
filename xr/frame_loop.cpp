#include "xr/frame_loop.h"

#include "core/console.h"
#include "xr/headset_renderer.h"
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

// True when the frame call failed; a lost session or instance stops the frame loop.
bool frameCallFailed(XrContext* xr, XrResult result, const char* message) {
    if (!reportXrFailure(xr, result, message)) return false;
    if (isLoss(result)) xr->m_sessionRunning = 0;
    return true;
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
    XrFrameState frame{};
    frame.type = XR_TYPE_FRAME_STATE;
    const bool waited =
        !frameCallFailed(xr, xrWaitFrame(xr->m_session, nullptr, &frame), "\nError during xrWaitFrame. ");
    // The runtime's next xrWaitFrame waits until this frame has been begun,
    // so a failed begin is tried once more (unless the session is gone).
    bool begun = !frameCallFailed(xr, xrBeginFrame(xr->m_session, nullptr), "\nError during xrBeginFrame. ");
    if (!begun && waited && xr->m_sessionRunning == 1) {
        begun = !frameCallFailed(xr, xrBeginFrame(xr->m_session, nullptr), "\nError during xrBeginFrame. ");
    }
    // Only a frame that was waited for and begun can show what is drawn, so
    // only such a frame advances the test.
    bool layerReady = false;
    if (waited && begun && frame.shouldRender) layerReady = renderViews(xr, frame.predictedDisplayTime);
    const XrCompositionLayerBaseHeader* layers[] = {
        reinterpret_cast<const XrCompositionLayerBaseHeader*>(&xr->m_projectionLayer)};
    const XrFrameEndInfo info{
        .type = XR_TYPE_FRAME_END_INFO,
        .next = nullptr,
        .displayTime = frame.predictedDisplayTime,
        .environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE,
        .layerCount = layerReady ? 1u : 0u,
        .layers = layerReady ? layers : nullptr,
    };
    frameCallFailed(xr, xrEndFrame(xr->m_session, &info), "\nError during xrEndFrame. ");
}

void shutdownOpenXr(XrContext* xr) {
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
