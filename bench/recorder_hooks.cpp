// The recording layer's own cost per frame, without a runtime's: the layer
// opened as the loader opens it, in front of a stand-in for the next layer
// whose functions return at once, and one frame of a typical application
// (wait, begin, sync-time boolean query, two hand locates, end) timed through
// the layer and straight into the stand-in. Figures, never a pass or fail.
//   qmx_bench_recorder_hooks <layer library> [frames]
#include <dlfcn.h>
#include <openxr/openxr.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <algorithm>

#include "openxr_shared/loader_interface.h"

namespace {

XrInstance const kInstance = reinterpret_cast<XrInstance>(uintptr_t{0x1000});
// The predicted display time in nanoseconds, moved on by each wait. Both timed routes share it, so
// it keeps rising across rounds and never repeats.
XrTime g_time = 1000000000;

// Paths: 1 left hand, 2 right hand, 3 and 4 their grip poses, 5 a profile.
const char* pathName(XrPath path) {
    // The default also catches unknown numbers, so every path has a text and the caller never gets
    // a null pointer.
    switch (path) {
        case 1:
            return "/user/hand/left";
        case 2:
            return "/user/hand/right";
        case 3:
            return "/user/hand/left/input/grip/pose";
        case 4:
            return "/user/hand/right/input/grip/pose";
        default:
            return "/interaction_profiles/oculus/touch_controller";
    }
}

// Only the two hands are told apart; other text, the grip paths included, becomes 5. The setup in
// main therefore passes 3 and 4 as plain numbers instead of asking for them.
XRAPI_ATTR XrResult XRAPI_CALL nextStringToPath(XrInstance, const char* text, XrPath* path) {
    *path = std::strcmp(text, "/user/hand/left") == 0 ? 1 : std::strcmp(text, "/user/hand/right") == 0 ? 2 : 5;
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextPathToString(XrInstance, XrPath path, uint32_t capacity, uint32_t* count,
                                                char* buffer) {
    // Follows OpenXR's two-call pattern: the count includes the closing NUL, so "/user/hand/left"
    // gives 16. A caller with capacity 0 learns the size and its buffer is not touched.
    const char* name = pathName(path);
    *count = static_cast<uint32_t>(std::strlen(name) + 1);
    if (capacity >= *count) std::memcpy(buffer, name, *count);
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextGetInstanceProperties(XrInstance, XrInstanceProperties* p) {
    std::strcpy(p->runtimeName, "stand-in");
    return XR_SUCCESS;
}
// Returns without pacing, unlike a real runtime, so the loop runs as fast as the calls allow. The
// step of 11111111 ns is one period at 90 Hz; the first frame gets 1011111111.
XRAPI_ATTR XrResult XRAPI_CALL nextWaitFrame(XrSession, const XrFrameWaitInfo*, XrFrameState* state) {
    g_time += 11111111;
    state->predictedDisplayTime = g_time;
    state->predictedDisplayPeriod = 11111111;
    state->shouldRender = XR_TRUE;
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextBeginFrame(XrSession, const XrFrameBeginInfo*) { return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL nextEndFrame(XrSession, const XrFrameEndInfo*) { return XR_SUCCESS; }
// The value 15 sets the four flags for valid and tracked orientation and position, so a reader
// sees a fully tracked pose. The quaternion is the identity, with w last.
XRAPI_ATTR XrResult XRAPI_CALL nextLocateSpace(XrSpace, XrSpace, XrTime, XrSpaceLocation* location) {
    location->locationFlags = 15;
    location->pose = {{0, 0, 0, 1}, {0.1f, 1.6f, -0.4f}};
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextGetActionStateBoolean(XrSession, const XrActionStateGetInfo*,
                                                         XrActionStateBoolean* state) {
    state->isActive = XR_TRUE;
    state->currentState = XR_FALSE;
    return XR_SUCCESS;
}
// Shared by actions and spaces and raised before each use, so every handle is distinct and none is
// null; the first is 0x2001.
uintptr_t g_handles = 0x2000;
XRAPI_ATTR XrResult XRAPI_CALL nextCreateAction(XrActionSet, const XrActionCreateInfo*, XrAction* action) {
    *action = reinterpret_cast<XrAction>(++g_handles);
    return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL nextCreateActionSpace(XrSession, const XrActionSpaceCreateInfo*, XrSpace* space) {
    *space = reinterpret_cast<XrSpace>(++g_handles);
    return XR_SUCCESS;
}
// Stands for every other function: on x86-64 a call with arguments reaches
// a function that takes none harmlessly, and none of those is timed.
XRAPI_ATTR XrResult XRAPI_CALL nextSucceed() { return XR_SUCCESS; }

XRAPI_ATTR XrResult XRAPI_CALL nextGetInstanceProcAddr(XrInstance, const char* name, PFN_xrVoidFunction* f) {
    struct Entry {
        const char* name;
        PFN_xrVoidFunction function;
    };
    const Entry entries[] = {
        {"xrStringToPath", reinterpret_cast<PFN_xrVoidFunction>(&nextStringToPath)},
        {"xrPathToString", reinterpret_cast<PFN_xrVoidFunction>(&nextPathToString)},
        {"xrGetInstanceProperties", reinterpret_cast<PFN_xrVoidFunction>(&nextGetInstanceProperties)},
        {"xrWaitFrame", reinterpret_cast<PFN_xrVoidFunction>(&nextWaitFrame)},
        {"xrBeginFrame", reinterpret_cast<PFN_xrVoidFunction>(&nextBeginFrame)},
        {"xrEndFrame", reinterpret_cast<PFN_xrVoidFunction>(&nextEndFrame)},
        {"xrLocateSpace", reinterpret_cast<PFN_xrVoidFunction>(&nextLocateSpace)},
        {"xrGetActionStateBoolean", reinterpret_cast<PFN_xrVoidFunction>(&nextGetActionStateBoolean)},
        {"xrCreateAction", reinterpret_cast<PFN_xrVoidFunction>(&nextCreateAction)},
        {"xrCreateActionSpace", reinterpret_cast<PFN_xrVoidFunction>(&nextCreateActionSpace)},
    };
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
// Ends the instance creation chain: there is no further layer to call, so it only hands out the
// fixed handle.
XRAPI_ATTR XrResult XRAPI_CALL nextCreateApiLayerInstance(const XrInstanceCreateInfo*, const XrApiLayerCreateInfo*,
                                                          XrInstance* instance) {
    *instance = kInstance;
    return XR_SUCCESS;
}

struct Calls {
    PFN_xrWaitFrame wait;
    PFN_xrBeginFrame begin;
    PFN_xrEndFrame end;
    PFN_xrLocateSpace locate;
    PFN_xrGetActionStateBoolean boolean;
};

// Looks a function up for the fixed instance and stores it in a pointer of its own type. The
// result code is dropped, so the name must be one the lookup knows.
template <typename F>
void load(PFN_xrGetInstanceProcAddr gipa, const char* name, F* f) {
    gipa(kInstance, name, reinterpret_cast<PFN_xrVoidFunction*>(f));
}

// Times a run of frames as a whole and divides, so the two clock reads are spread over all of
// them. The loop's own work, such as clearing the structs, is counted on both routes and cancels
// out in the difference.
double nsPerFrame(const Calls& c, XrAction action, const XrSpace (&spaces)[2], long frames) {
    const XrSession session = reinterpret_cast<XrSession>(uintptr_t{0x3000});
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < frames; ++i) {
        XrFrameState state{XR_TYPE_FRAME_STATE};
        c.wait(session, nullptr, &state);
        c.begin(session, nullptr);
        XrActionStateGetInfo get{XR_TYPE_ACTION_STATE_GET_INFO};
        get.action = action;
        XrActionStateBoolean button{XR_TYPE_ACTION_STATE_BOOLEAN};
        c.boolean(session, &get, &button);
        for (XrSpace space : spaces) {
            XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
            c.locate(space, space, state.predictedDisplayTime, &location);
        }
        c.end(session, nullptr);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(frames);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <layer library> [frames]\n", argv[0]);
        return 2;
    }
    const long frames = argc > 2 ? std::atol(argv[2]) : 160000;
    const std::string dir = (std::filesystem::temp_directory_path() / "qmx_bench_recorder_hooks").string();
    // Set before the library is loaded, so the value is there whenever the layer reads it. The
    // last argument replaces a value inherited from the shell.
    setenv("QMX_RECORDER_DIR", dir.c_str(), 1);
    // RTLD_NOW resolves the library's symbols here, so no lazy lookup falls into a timed frame.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto negotiate =
        reinterpret_cast<PFN_xrNegotiateLoaderApiLayerInterface>(dlsym(library, "xrNegotiateLoaderApiLayerInterface"));
    // Offers loader interface version 1 alone, and any 1.0 patch level of the API: the two
    // versions are the lowest and highest accepted.
    XrNegotiateLoaderInfo info{XR_LOADER_INTERFACE_STRUCT_LOADER_INFO,
                               XR_LOADER_INFO_STRUCT_VERSION,
                               sizeof(XrNegotiateLoaderInfo),
                               1,
                               1,
                               XR_MAKE_VERSION(1, 0, 0),
                               XR_MAKE_VERSION(1, 0, 0xffff)};
    XrNegotiateApiLayerRequest request{XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST, XR_API_LAYER_INFO_STRUCT_VERSION,
                                       sizeof(XrNegotiateApiLayerRequest)};
    const char* name = "XR_APILAYER_QUANDELMORITEX_recorder";
    // The null test comes first, so a library without the entry point is turned away before the
    // call. Negotiation fills the request with the layer's own lookup and create functions, used
    // below.
    if (negotiate == nullptr || XR_FAILED(negotiate(&info, name, &request))) {
        std::fprintf(stderr, "the layer did not negotiate\n");
        return 1;
    }
    XrApiLayerNextInfo next{XR_LOADER_INTERFACE_STRUCT_API_LAYER_NEXT_INFO, XR_API_LAYER_NEXT_INFO_STRUCT_VERSION,
                            sizeof(XrApiLayerNextInfo)};
    // The entry carries the name of the layer that is to receive it, not of the one behind it, so
    // it is the same name as in the negotiation.
    std::strcpy(next.layerName, name);
    next.nextGetInstanceProcAddr = &nextGetInstanceProcAddr;
    next.nextCreateApiLayerInstance = &nextCreateApiLayerInstance;
    XrApiLayerCreateInfo layerInfo{XR_LOADER_INTERFACE_STRUCT_API_LAYER_CREATE_INFO,
                                   XR_API_LAYER_CREATE_INFO_STRUCT_VERSION, sizeof(XrApiLayerCreateInfo)};
    layerInfo.nextInfo = &next;
    XrInstanceCreateInfo create{XR_TYPE_INSTANCE_CREATE_INFO};
    std::strcpy(create.applicationInfo.applicationName, "bench");
    XrInstance instance = XR_NULL_HANDLE;
    request.createApiLayerInstance(&create, &layerInfo, &instance);
    const PFN_xrGetInstanceProcAddr gipa = request.getInstanceProcAddr;

    // One boolean action, two pose actions bound to the grips, their spaces.
    PFN_xrCreateAction createAction = nullptr;
    PFN_xrSuggestInteractionProfileBindings suggest = nullptr;
    PFN_xrCreateActionSpace createSpace = nullptr;
    load(gipa, "xrCreateAction", &createAction);
    load(gipa, "xrSuggestInteractionProfileBindings", &suggest);
    load(gipa, "xrCreateActionSpace", &createSpace);
    XrActionCreateInfo actionInfo{XR_TYPE_ACTION_CREATE_INFO};
    std::strcpy(actionInfo.actionName, "start_test");
    actionInfo.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
    XrAction button = XR_NULL_HANDLE, grips[2] = {};
    createAction(XR_NULL_HANDLE, &actionInfo, &button);
    actionInfo.actionType = XR_ACTION_TYPE_POSE_INPUT;
    for (XrAction& grip : grips) createAction(XR_NULL_HANDLE, &actionInfo, &grip);
    const XrActionSuggestedBinding bindings[] = {{grips[0], 3}, {grips[1], 4}};
    XrInteractionProfileSuggestedBinding suggested{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
    suggested.interactionProfile = 5;
    suggested.countSuggestedBindings = 2;
    suggested.suggestedBindings = bindings;
    suggest(instance, &suggested);
    XrSpace spaces[2] = {};
    for (int h = 0; h < 2; ++h) {
        XrActionSpaceCreateInfo spaceInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
        spaceInfo.action = grips[h];
        // A zeroed quaternion is not a rotation; w = 1 makes it the identity, so the space has no
        // offset from the grip.
        spaceInfo.poseInActionSpace.orientation.w = 1;
        createSpace(XR_NULL_HANDLE, &spaceInfo, &spaces[h]);
    }

    // The direct set is filled by position and must keep the order of the fields in the struct.
    Calls through{}, direct{nextWaitFrame, nextBeginFrame, nextEndFrame, nextLocateSpace, nextGetActionStateBoolean};
    load(gipa, "xrWaitFrame", &through.wait);
    load(gipa, "xrBeginFrame", &through.begin);
    load(gipa, "xrEndFrame", &through.end);
    load(gipa, "xrLocateSpace", &through.locate);
    load(gipa, "xrGetActionStateBoolean", &through.boolean);

    // Alternated rounds, the best of each: the least disturbed by the
    // machine. A round fits the rings (8000 frames: 16000 poses, 8000
    // frames), and the writer empties them between rounds, so every record
    // takes the path of a kept one, not of a drop.
    constexpr long kRound = 8000;
    // Whole rounds only, and at least one: 160000 frames give 20 rounds, 20000 give 2 and leave
    // 4000 unrun, and 5000 still run one full round of 8000.
    const long rounds = frames / kRound > 0 ? frames / kRound : 1;
    double best[2] = {1e30, 1e30};
    for (long round = 0; round < rounds; ++round) {
        best[0] = std::min(best[0], nsPerFrame(direct, button, spaces, kRound));
        best[1] = std::min(best[1], nsPerFrame(through, button, spaces, kRound));
        // The pause lies outside both timings and gives the writer time to empty the rings before
        // the next round fills them.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    PFN_xrDestroyInstance destroy = nullptr;
    load(gipa, "xrDestroyInstance", &destroy);
    destroy(instance);
    std::printf("one frame (wait, begin, boolean query, 2 locates, end), best of %ld rounds of %ld frames\n", rounds,
                kRound);
    std::printf("  straight to the next layer: %8.1f ns\n", best[0]);
    std::printf("  through the recording layer: %7.1f ns\n", best[1]);
    // The difference of two minima that may come from different rounds, so noise can make a very
    // small cost come out negative. An added 1111 ns would be shown as 0.0100%.
    std::printf("  added: %.1f ns per frame, %.4f%% of a 90 Hz frame (11.1 ms)\n", best[1] - best[0],
                100.0 * (best[1] - best[0]) / 11111111.0);
    std::printf("  (the writer wrote into %s; its recording.json counts what was dropped)\n", dir.c_str());
    return 0;
}
