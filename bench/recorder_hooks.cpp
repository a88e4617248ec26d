// The recording layer's own cost, without a runtime's: the layer opened as
// the loader opens it, in front of a stand-in for the next layer whose
// functions return at once. Figures, never a pass or a fail.
//
//   qmx_bench_recorder_hooks <layer library> [frames]
// One frame of a typical application (wait, begin, a boolean query, four
// hand locates, the head's views, end) timed through the layer and straight
// into the stand-in, with prediction off and on (the late locates are the
// writer's; the application's thread pays only for its records).
//
//   qmx_bench_recorder_hooks <layer library> --long [hours [speed-up]]
// A recording of `hours` (default 2) at 90 Hz with that frame, prediction
// on, run `speed-up` times faster than real time (default 20): whether
// anything was dropped, and the process's heap in use and resident size as
// it goes (the writer's memory: the application's side allocates nothing).
#include <dlfcn.h>
#include <malloc.h>
#include <time.h>

#define XR_USE_TIMESPEC
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "openxr_shared/loader_interface.h"

namespace {

// Both handles are arbitrary non-null numbers. The next layer's functions below ignore their
// instance and session arguments, so nothing dereferences them. No session is created through the
// recording layer: frame() simply passes kSession, and the two space creations in startApplication
// do the same.
XrInstance const kInstance = reinterpret_cast<XrInstance>(uintptr_t{0x1000});
XrSession const kSession = reinterpret_cast<XrSession>(uintptr_t{0x3000});
constexpr XrDuration kPeriod = 11111111;  // 90 Hz
// Simulated display time in nanoseconds, unrelated to any real clock. nextWaitFrame moves it on by
// one period, so the first frame is predicted for 1011111111. The direct rounds of measureCost
// advance it too: between two of its own rounds the recording layer sees a jump of 4000 periods,
// about 44.4 s, but never a step back.
XrTime g_time = 1000000000;

// ---- the stand-in for the next layer

// Paths: 1 left hand, 2 right hand, 3 and 4 their grip poses, 6 and 7 their
// aim poses, 5 a profile.
const char* pathName(XrPath path) {
    // The numbers must agree with the bindings in startApplication, which names 3, 4, 6 and 7
    // directly. The default covers 5 and every unlisted number, so an unknown path reads as the
    // controller profile instead of failing.
    switch (path) {
        case 1:
            return "/user/hand/left";
        case 2:
            return "/user/hand/right";
        case 3:
            return "/user/hand/left/input/grip/pose";
        case 4:
            return "/user/hand/right/input/grip/pose";
        case 6:
            return "/user/hand/left/input/aim/pose";
        case 7:
            return "/user/hand/right/input/aim/pose";
        default:
            return "/interaction_profiles/oculus/touch_controller";
    }
}

// Not a full inverse of pathName: the two hand paths give 1 and 2, and every other text gives 5,
// the pose paths included. That is enough here because startApplication writes its path numbers
// itself and never asks for them by text.
XRAPI_ATTR XrResult XRAPI_CALL nextStringToPath(XrInstance, const char* text, XrPath* path) {
    *path = std::strcmp(text, "/user/hand/left") == 0 ? 1 : std::strcmp(text, "/user/hand/right") == 0 ? 2 : 5;
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextPathToString(XrInstance, XrPath path, uint32_t capacity, uint32_t* count,
                                                char* buffer) {
    // The count includes the terminating zero and is written whatever the capacity, so a caller
    // can ask with capacity 0 first and allocate afterwards. "/user/hand/left" has 15 characters
    // and reports 16. With too little room the buffer stays untouched.
    const char* name = pathName(path);
    *count = static_cast<uint32_t>(std::strlen(name) + 1);
    if (capacity >= *count) std::memcpy(buffer, name, *count);
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextGetInstanceProperties(XrInstance, XrInstanceProperties* p) {
    std::strcpy(p->runtimeName, "stand-in");
    return XR_SUCCESS;
}
// It offers the clock's conversion, as runtimes on Linux do.
XRAPI_ATTR XrResult XRAPI_CALL nextEnumerateInstanceExtensionProperties(const char*, uint32_t capacity, uint32_t* count,
                                                                        XrExtensionProperties* properties) {
    *count = 1;
    // A first call with capacity 0 learns the count of 1 and must not touch the properties
    // pointer, which may then be null. Only the name is filled in; the other members keep what the
    // caller put there.
    if (capacity >= 1) std::strcpy(properties[0].extensionName, XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME);
    return XR_SUCCESS;
}
// The seconds are widened to XrTime before the multiplication, so the product is formed in 64
// bits: 2 s and 5 ns become 2000000005. The result follows the clock the timespec was read from,
// not g_time.
XRAPI_ATTR XrResult XRAPI_CALL nextConvertTimespec(XrInstance, const timespec* ts, XrTime* time) {
    *time = static_cast<XrTime>(ts->tv_sec) * 1000000000 + ts->tv_nsec;
    return XR_SUCCESS;
}
// Returns at once, where a runtime's wait would block until the next frame is due. That lets
// nsPerFrame measure the calls alone; longRecording, which needs a frame rate, does its own
// pacing.
XRAPI_ATTR XrResult XRAPI_CALL nextWaitFrame(XrSession, const XrFrameWaitInfo*, XrFrameState* state) {
    g_time += kPeriod;
    state->predictedDisplayTime = g_time;
    state->predictedDisplayPeriod = kPeriod;
    state->shouldRender = XR_TRUE;
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextBeginFrame(XrSession, const XrFrameBeginInfo*) { return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL nextEndFrame(XrSession, const XrFrameEndInfo*) { return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL nextLocateSpace(XrSpace, XrSpace, XrTime, XrSpaceLocation* location) {
    // 15 sets the four OpenXR location bits: orientation valid, position valid, orientation
    // tracked and position tracked. The pose is the same for every space and time, with an
    // identity orientation (x, y, z, w), so a locate costs next to nothing beyond the call.
    location->locationFlags = 15;
    location->pose = {{0, 0, 0, 1}, {0.1f, 1.6f, -0.4f}};
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextLocateViews(XrSession, const XrViewLocateInfo*, XrViewState* state,
                                               uint32_t capacity, uint32_t* count, XrView* views) {
    *count = 2;
    // The usual two-call pattern: capacity 0 succeeds with just the count of 2, capacity 1 is
    // refused as too small, and 2 or more fills both views. The count is already set in all three
    // cases.
    if (capacity < 2) return capacity == 0 ? XR_SUCCESS : XR_ERROR_SIZE_INSUFFICIENT;
    state->viewStateFlags = 15;
    for (uint32_t i = 0; i < 2; ++i) {
        // The eyes sit 64 mm apart at a height of 1.7 m. The field of view below is in radians, in
        // the order left, right, up, down, so left and down are negative.
        views[i].pose = {{0, 0, 0, 1}, {i == 0 ? -0.032f : 0.032f, 1.7f, 0}};
        views[i].fov = {-0.78f, 0.78f, 0.78f, -0.78f};
    }
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextGetActionStateBoolean(XrSession, const XrActionStateGetInfo*,
                                                         XrActionStateBoolean* state) {
    state->isActive = XR_TRUE;
    state->currentState = XR_FALSE;
    return XR_SUCCESS;
}
// One counter serves actions and spaces alike. It is incremented before use, so the first handle
// is 0x2001 and none is null or repeated, even when measureCost starts a second application.
uintptr_t g_handles = 0x2000;
XRAPI_ATTR XrResult XRAPI_CALL nextCreateAction(XrActionSet, const XrActionCreateInfo*, XrAction* action) {
    *action = reinterpret_cast<XrAction>(++g_handles);
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextCreateActionSpace(XrSession, const XrActionSpaceCreateInfo*, XrSpace* space) {
    *space = reinterpret_cast<XrSpace>(++g_handles);
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextCreateReferenceSpace(XrSession, const XrReferenceSpaceCreateInfo*, XrSpace* space) {
    *space = reinterpret_cast<XrSpace>(++g_handles);
    return XR_SUCCESS;
}
// Stands for every other function: on x86-64 a call with arguments reaches
// a function that takes none harmlessly, and none of those is timed.
XRAPI_ATTR XrResult XRAPI_CALL nextSucceed() { return XR_SUCCESS; }

// The search never reports failure: a name missing from the table gets nextSucceed. A new function
// that has to fill an output therefore needs its own entry, or its caller sees success with the
// output unchanged. Names are compared exactly, and the table is built anew on each call, which
// costs at look-up and not when a fetched pointer is called.
XRAPI_ATTR XrResult XRAPI_CALL nextGetInstanceProcAddr(XrInstance, const char* name, PFN_xrVoidFunction* f) {
    struct Entry {
        const char* name;
        PFN_xrVoidFunction function;
    };
// The functions have different signatures, so each address is cast to the generic pointer type.
// Whoever looks one up must call it through its true type again, as load() arranges by taking a
// pointer to the properly typed variable.
#define QMX_ENTRY(name, function) \
    { name, reinterpret_cast<PFN_xrVoidFunction>(&function) }
    const Entry entries[] = {
        QMX_ENTRY("xrStringToPath", nextStringToPath),
        QMX_ENTRY("xrPathToString", nextPathToString),
        QMX_ENTRY("xrGetInstanceProperties", nextGetInstanceProperties),
        QMX_ENTRY("xrEnumerateInstanceExtensionProperties", nextEnumerateInstanceExtensionProperties),
        QMX_ENTRY("xrConvertTimespecTimeToTimeKHR", nextConvertTimespec),
        QMX_ENTRY("xrWaitFrame", nextWaitFrame),
        QMX_ENTRY("xrBeginFrame", nextBeginFrame),
        QMX_ENTRY("xrEndFrame", nextEndFrame),
        QMX_ENTRY("xrLocateSpace", nextLocateSpace),
        QMX_ENTRY("xrLocateViews", nextLocateViews),
        QMX_ENTRY("xrGetActionStateBoolean", nextGetActionStateBoolean),
        QMX_ENTRY("xrCreateAction", nextCreateAction),
        QMX_ENTRY("xrCreateActionSpace", nextCreateActionSpace),
        QMX_ENTRY("xrCreateReferenceSpace", nextCreateReferenceSpace),
    };
#undef QMX_ENTRY
    for (const Entry& e : entries) {
        if (std::strcmp(name, e.name) == 0) {
            *f = e.function;
            return XR_SUCCESS;
        }
    }
    // The rest succeed without doing anything; none of them is timed.
    *f = reinterpret_cast<PFN_xrVoidFunction>(&nextSucceed);
    return XR_SUCCESS;
}
// The end of the chain: the recording layer reaches this through nextCreateApiLayerInstance in
// startApplication. Every application gets the same kInstance, which is also the handle load()
// uses for its look-ups.
XRAPI_ATTR XrResult XRAPI_CALL nextCreateApiLayerInstance(const XrInstanceCreateInfo*, const XrApiLayerCreateInfo*,
                                                          XrInstance* instance) {
    *instance = kInstance;
    return XR_SUCCESS;
}

// ---- the application's frame

struct Calls {
    // The same six pointers are filled in two ways, so that frame() runs identical code for both
    // measurements: from the recording layer by startApplication, and straight from the next layer
    // by measureCost. The latter initialises them by position, so a member added or moved here
    // must be changed there too.
    PFN_xrWaitFrame wait;
    PFN_xrBeginFrame begin;
    PFN_xrEndFrame end;
    PFN_xrLocateSpace locate;
    PFN_xrLocateViews views;
    PFN_xrGetActionStateBoolean boolean;
};

template <typename F>
void load(PFN_xrGetInstanceProcAddr gipa, const char* name, F* f) {
    // The result is not checked; if the look-up fails without writing, the pointer keeps the null
    // its caller gave it.
    gipa(kInstance, name, reinterpret_cast<PFN_xrVoidFunction*>(f));
}

// What one recorded instance of the application holds.
struct Application {
    PFN_xrGetInstanceProcAddr gipa = nullptr;
    XrInstance instance = XR_NULL_HANDLE;
    XrAction button = XR_NULL_HANDLE;
    XrSpace hands[4] = {};  // left and right grip, left and right aim
    XrSpace stage = XR_NULL_HANDLE;
    Calls through{};
};

// Nine calls in all, four of them hand locates. The predicted time from the wait feeds the
// locates, the views and the end, as in a real application. The handles in `app` also suit the
// direct calls, since the next layer ignores them.
void frame(const Calls& c, const Application& app) {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    c.wait(kSession, nullptr, &state);
    c.begin(kSession, nullptr);
    XrActionStateGetInfo get{XR_TYPE_ACTION_STATE_GET_INFO};
    get.action = app.button;
    XrActionStateBoolean button{XR_TYPE_ACTION_STATE_BOOLEAN};
    c.boolean(kSession, &get, &button);
    for (XrSpace hand : app.hands) {
        XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
        c.locate(hand, app.stage, state.predictedDisplayTime, &location);
    }
    XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
    info.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    info.displayTime = state.predictedDisplayTime;
    info.space = app.stage;
    XrViewState viewState{XR_TYPE_VIEW_STATE};
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    uint32_t count = 0;
    c.views(kSession, &info, &viewState, 2, &count, views);
    XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
    end.displayTime = state.predictedDisplayTime;
    end.layerCount = 1;
    c.end(kSession, &end);
}

// The clock is read once before and once after the whole batch, so its own cost is spread over all
// frames: 4000 frames in 2 ms give 500 ns. `frames` must be above zero, as it is the divisor.
double nsPerFrame(const Calls& c, const Application& app, long frames) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < frames; ++i) frame(c, app);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(frames);
}

// An instance through the layer with the application's actions and spaces:
// a boolean action, the grip and aim poses of both hands, a stage.
Application startApplication(void* library) {
    Application app;
    auto negotiateFn =
        reinterpret_cast<PFN_xrNegotiateLoaderApiLayerInterface>(dlsym(library, "xrNegotiateLoaderApiLayerInterface"));
    // Plays the loader's part in the negotiation: interface version 1 as both lowest and highest,
    // and any 1.0 API version. Structure type, version and size come first in these loader
    // structures so that the layer can check what it was handed.
    XrNegotiateLoaderInfo info{XR_LOADER_INTERFACE_STRUCT_LOADER_INFO,
                               XR_LOADER_INFO_STRUCT_VERSION,
                               sizeof(XrNegotiateLoaderInfo),
                               1,
                               1,
                               XR_MAKE_VERSION(1, 0, 0),
                               XR_MAKE_VERSION(1, 0, 0xffff)};
    XrNegotiateApiLayerRequest request{XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST, XR_API_LAYER_INFO_STRUCT_VERSION,
                                       sizeof(XrNegotiateApiLayerRequest)};
    const char* name = QMX_RECORDER_LAYER_NAME;
    if (negotiateFn == nullptr || XR_FAILED(negotiateFn(&info, name, &request))) return app;
    XrApiLayerNextInfo next{XR_LOADER_INTERFACE_STRUCT_API_LAYER_NEXT_INFO, XR_API_LAYER_NEXT_INFO_STRUCT_VERSION,
                            sizeof(XrApiLayerNextInfo)};
    std::strcpy(next.layerName, name);
    // These two pointers put the functions above directly beneath the recording layer. The chain
    // ends here, as `next.next` stays null. Both structures are locals, so they are valid just for
    // the creation call and the layer has to copy what it needs.
    next.nextGetInstanceProcAddr = &nextGetInstanceProcAddr;
    next.nextCreateApiLayerInstance = &nextCreateApiLayerInstance;
    XrApiLayerCreateInfo layerInfo{XR_LOADER_INTERFACE_STRUCT_API_LAYER_CREATE_INFO,
                                   XR_API_LAYER_CREATE_INFO_STRUCT_VERSION, sizeof(XrApiLayerCreateInfo)};
    layerInfo.nextInfo = &next;
    XrInstanceCreateInfo create{XR_TYPE_INSTANCE_CREATE_INFO};
    std::strcpy(create.applicationInfo.applicationName, "bench");
    request.createApiLayerInstance(&create, &layerInfo, &app.instance);
    app.gipa = request.getInstanceProcAddr;

    PFN_xrCreateAction createAction = nullptr;
    PFN_xrSuggestInteractionProfileBindings suggest = nullptr;
    PFN_xrCreateActionSpace createSpace = nullptr;
    PFN_xrCreateReferenceSpace createReference = nullptr;
    load(app.gipa, "xrCreateAction", &createAction);
    load(app.gipa, "xrSuggestInteractionProfileBindings", &suggest);
    load(app.gipa, "xrCreateActionSpace", &createSpace);
    load(app.gipa, "xrCreateReferenceSpace", &createReference);
    XrActionCreateInfo actionInfo{XR_TYPE_ACTION_CREATE_INFO};
    std::strcpy(actionInfo.actionName, "start_test");
    actionInfo.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
    createAction(XR_NULL_HANDLE, &actionInfo, &app.button);
    actionInfo.actionType = XR_ACTION_TYPE_POSE_INPUT;
    XrAction poses[4] = {};
    for (XrAction& pose : poses) createAction(XR_NULL_HANDLE, &actionInfo, &pose);
    // The order matches Application::hands: left grip, right grip, left aim, right aim. The
    // numbers are pathName's, and so is the profile 5 below.
    const XrActionSuggestedBinding bindings[] = {{poses[0], 3}, {poses[1], 4}, {poses[2], 6}, {poses[3], 7}};
    XrInteractionProfileSuggestedBinding suggested{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
    suggested.interactionProfile = 5;
    suggested.countSuggestedBindings = 4;
    suggested.suggestedBindings = bindings;
    suggest(app.instance, &suggested);
    for (int i = 0; i < 4; ++i) {
        XrActionSpaceCreateInfo spaceInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
        spaceInfo.action = poses[i];
        // The rest of the pose is zero, and an all-zero quaternion is not a rotation. Setting w to
        // 1 makes it the identity; the stage space below needs the same.
        spaceInfo.poseInActionSpace.orientation.w = 1;
        createSpace(kSession, &spaceInfo, &app.hands[i]);
    }
    XrReferenceSpaceCreateInfo stageInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    stageInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_STAGE;
    stageInfo.poseInReferenceSpace.orientation.w = 1;
    createReference(kSession, &stageInfo, &app.stage);

    load(app.gipa, "xrWaitFrame", &app.through.wait);
    load(app.gipa, "xrBeginFrame", &app.through.begin);
    load(app.gipa, "xrEndFrame", &app.through.end);
    load(app.gipa, "xrLocateSpace", &app.through.locate);
    load(app.gipa, "xrLocateViews", &app.through.views);
    load(app.gipa, "xrGetActionStateBoolean", &app.through.boolean);
    return app;
}

// Destroys the instance through the recording layer, so that the layer learns the application has
// ended. measureCost relies on this between its two modes, and longRecording before it reads the
// files.
void endApplication(const Application& app) {
    PFN_xrDestroyInstance destroy = nullptr;
    load(app.gipa, "xrDestroyInstance", &destroy);
    destroy(app.instance);
}

// Alternated rounds, the best of each: the least disturbed by the machine.
// A round fits the rings (4000 frames: 16000 poses), and the writer empties
// them between rounds, so every record takes the path of a kept one, not of
// a drop.
void measureCost(void* library, const std::string& dir, long frames) {
    const Calls direct{nextWaitFrame,   nextBeginFrame,  nextEndFrame,
                       nextLocateSpace, nextLocateViews, nextGetActionStateBoolean};
    constexpr long kRound = 4000;
    // Whole rounds only, and at least one: the default 160000 frames give 40 rounds, 10000 give 2
    // (8000 frames), and 3000 still run one full round of 4000.
    const long rounds = frames / kRound > 0 ? frames / kRound : 1;
    std::printf("one frame (wait, begin, boolean query, 4 hand locates, the views, end), best of %ld rounds of %ld\n",
                rounds, kRound);
    for (const bool prediction : {false, true}) {
        // Set before startApplication so that the new instance finds them. The final 1 overwrites
        // the value left by the previous mode, and each mode has a directory of its own so the
        // recordings stay apart.
        setenv("QMX_RECORDER_PREDICTION", prediction ? "1" : "0", 1);
        setenv("QMX_RECORDER_DIR", (dir + (prediction ? "/prediction_on" : "/prediction_off")).c_str(), 1);
        const Application app = startApplication(library);
        double best[2] = {1e30, 1e30};
        for (long round = 0; round < rounds; ++round) {
            // Direct and layered batches take turns within a round, so a slow spell of the machine
            // tends to hit both. The pause after them lies outside the timed spans.
            best[0] = std::min(best[0], nsPerFrame(direct, app, kRound));
            best[1] = std::min(best[1], nsPerFrame(app.through, app, kRound));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        endApplication(app);
        std::printf("prediction %s:\n", prediction ? "on" : "off");
        std::printf("  straight to the next layer: %8.1f ns\n", best[0]);
        std::printf("  through the recording layer: %7.1f ns\n", best[1]);
        std::printf("  added: %.1f ns per frame (goal: below %d ns), %.4f%% of a 90 Hz frame (11.1 ms)\n",
                    best[1] - best[0], prediction ? 50000 : 2000, 100.0 * (best[1] - best[0]) / 11111111.0);
    }
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test. strtol then skips the blanks after the six characters and stops at
        // the unit, so "VmRSS:   5120 kB" gives 5120. Without such a line the result is -1.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Frames paced at `speedUp` times 90 Hz; each simulated minute, the heap
// in use and the resident size.
void longRecording(void* library, const std::string& dir, double hours, double speedUp) {
    setenv("QMX_RECORDER_PREDICTION", "1", 1);
    setenv("QMX_RECORDER_DIR", (dir + "/long").c_str(), 1);
    const Application app = startApplication(library);
    // Two hours are 648000 frames. At speed-up 20 the pace is 555555 ns, so the run takes about
    // six minutes, while the display times still advance by a full 90 Hz period per frame.
    const long frames = static_cast<long>(hours * 3600 * 90);
    const auto pace = std::chrono::nanoseconds(static_cast<long long>(kPeriod / speedUp));
    const auto start = std::chrono::steady_clock::now();
    size_t heapMin = SIZE_MAX, heapMax = 0;
    long rssMin = LONG_MAX, rssMax = 0;
    std::printf("%.2f h at 90 Hz (%ld frames), %.0f times faster than real time, prediction on\n", hours, frames,
                speedUp);
    std::printf("%8s %14s %12s\n", "minute", "heap in use", "resident");
    for (long i = 0; i < frames; ++i) {
        // Each deadline is counted from the start, not from the previous frame, so delays do not
        // add up: after a late frame the next sleeps are shorter or return at once until the
        // schedule is met again.
        std::this_thread::sleep_until(start + pace * i);
        frame(app.through, app);
        // Samples are taken every 5400 frames, one simulated minute, which keeps reading /proc out
        // of the other frames. A table row is printed for every tenth sample, minute 0 included,
        // but the extremes leave minute 0 out.
        if (i % (90 * 60) != 0) continue;
        const size_t heap = mallinfo2().uordblks;
        const long rss = residentKiB();
        // The first minute fills the files' buffers and the rows held for
        // their late locates.
        if (i >= 90 * 60) {
            heapMin = std::min(heapMin, heap), heapMax = std::max(heapMax, heap);
            rssMin = std::min(rssMin, rss), rssMax = std::max(rssMax, rss);
        }
        if (i % (90 * 60 * 10) == 0) std::printf("%8ld %12zu B %9ld KiB\n", i / (90 * 60), heap, rss);
    }
    // Must come before the files are read and measured below, because the layer may go on writing
    // until its instance is destroyed.
    endApplication(app);
    std::printf("after the first minute: heap in use %zu to %zu B, resident %ld to %ld KiB\n", heapMin, heapMax, rssMin,
                rssMax);
    const std::filesystem::path recording = dir + "/long";
    std::printf("recording.json's streams:\n%s\n", fileText(recording / "recording.json").c_str());
    for (const char* file : {"poses.csv", "views.csv", "frames.csv"}) {
        std::printf("  %s: %ju bytes\n", file, static_cast<uintmax_t>(std::filesystem::file_size(recording / file)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <layer library> [frames | --long [hours [speed-up]]]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qmx_bench_recorder_hooks";
    // Clears what an earlier run left, so the files and sizes found afterwards belong to this run.
    // Recordings worth keeping have to be copied elsewhere first.
    std::filesystem::remove_all(dir);
    // RTLD_NOW resolves every symbol here, so a missing one is reported at once and no lazy
    // binding falls into a timed round. The library is never unloaded, which keeps the fetched
    // function pointers valid to the end.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    if (argc > 2 && std::strcmp(argv[2], "--long") == 0) {
        longRecording(library, dir.string(), argc > 3 ? std::atof(argv[3]) : 2.0, argc > 4 ? std::atof(argv[4]) : 20.0);
    } else {
        measureCost(library, dir.string(), argc > 2 ? std::atol(argv[2]) : 160000);
    }
    std::printf("(the recordings are in %s; each recording.json counts what was dropped)\n", dir.c_str());
    return 0;
}
