// simxr without the loader: the library opened as the loader opens it and
// driven through its negotiated xrGetInstanceProcAddr, with no leak
// suppression at all, so that the sanitizer build sees everything simxr
// allocates and keeps (through the loader, its frames would hide simxr's).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "openxr_shared/loader_interface.h"
#include "tests/support/temp_dir.h"

namespace {

// Opens the simxr library with dlopen, gets xrGetInstanceProcAddr from its loader negotiation, and
// runs two rounds that create an instance, fill it with action sets, actions and bindings, and
// destroy it. The OpenXR functions are looked up by name through that one pointer, so no call
// passes through a loader. The order matters: negotiation must fill getProc before the first get,
// and the scenario's path must be in the environment before the first instance is created. Some
// objects are destroyed by hand and the others are left to xrDestroyInstance, so both ways of
// freeing them are exercised.
struct Runtime {
    // Stays mapped, so that a leak report names simxr's frames.
    void* library = dlopen(SIMXR_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // Null until the negotiation has answered; get calls through it without a check.
    PFN_xrGetInstanceProcAddr getProc = nullptr;

    // F must be the function type that belongs to name, since the cast cannot check it. A failed
    // lookup is recorded as a test failure, but the pointer is still returned.
    template <class F>
    F get(XrInstance instance, const char* name) {
        PFN_xrVoidFunction f = nullptr;
        EXPECT_EQ(getProc(instance, name, &f), XR_SUCCESS) << name;
        return reinterpret_cast<F>(f);
    }
};

TEST(SimxrWithoutLoader, InstancesAndTheirObjectsLeaveNothingBehind) {
    Runtime rt;
    ASSERT_NE(rt.library, nullptr) << dlerror();
    // The one symbol taken straight from the library; the rest comes through getProc.
    auto negotiate =
        reinterpret_cast<PFN_xrNegotiateLoaderRuntimeInterface>(dlsym(rt.library, "xrNegotiateLoaderRuntimeInterface"));
    ASSERT_NE(negotiate, nullptr);
    // The loader's side of the bargain: interface version 1 as both lowest and highest, and API
    // versions from 1.0.0 up to the largest 32-bit patch number, so any 1.0.x is in range.
    XrNegotiateLoaderInfo info{XR_LOADER_INTERFACE_STRUCT_LOADER_INFO,
                               XR_LOADER_INFO_STRUCT_VERSION,
                               sizeof(XrNegotiateLoaderInfo),
                               1,
                               1,
                               XR_MAKE_VERSION(1, 0, 0),
                               XR_MAKE_VERSION(1, 0, 0xffffffff)};
    // The two zeros and the null pointer are the fields the runtime fills in.
    XrNegotiateRuntimeRequest request{XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST,
                                      XR_RUNTIME_INFO_STRUCT_VERSION,
                                      sizeof(XrNegotiateRuntimeRequest),
                                      0,
                                      0,
                                      nullptr};
    ASSERT_EQ(negotiate(&info, &request), XR_SUCCESS);
    rt.getProc = request.getInstanceProcAddr;

    // A scenario with something in every list, read by each instance.
    qmx_test::TempDir dir;
    qmx_test::writeText(dir.file("s.json"), R"({"pacing": "fast", "right": {"path": [[0, 0, 1, 0], [9, 0, 1.2, 0]]},
        "events": [{"frame": 3, "press": "/user/hand/right/input/a/click"}, {"frame": 5, "state": "stopping"}],
        "faults": [{"function": "xrWaitFrame", "result": "XR_ERROR_RUNTIME_FAILURE", "call": 9}],
        "probes": [[1, 1]], "capture": {"frames": [2], "dir": "/tmp"}})");
    // The 1 replaces a value that is already set in the environment.
    setenv("SIMXR_SCENARIO", dir.file("s.json").c_str(), 1);

    // Looked up with a null handle because no instance exists yet; the other functions are looked
    // up with the live instance.
    auto createInstance = rt.get<PFN_xrCreateInstance>(XR_NULL_HANDLE, "xrCreateInstance");
    // The second round shows that an instance can be made again in the same loaded library after
    // the first is gone.
    for (int round = 0; round < 2; ++round) {
        const char* extensions[] = {"XR_KHR_vulkan_enable"};
        XrInstanceCreateInfo ci{XR_TYPE_INSTANCE_CREATE_INFO};
        std::strcpy(ci.applicationInfo.applicationName, "without loader");
        ci.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 25);
        ci.enabledExtensionCount = 1;
        ci.enabledExtensionNames = extensions;
        XrInstance instance = XR_NULL_HANDLE;
        ASSERT_EQ(createInstance(&ci, &instance), XR_SUCCESS);
        auto stringToPath = rt.get<PFN_xrStringToPath>(instance, "xrStringToPath");
        // Returns XR_NULL_PATH when the conversion fails and leaves it untouched, so the calls
        // that use the path fail too.
        auto path = [&](const char* text) {
            XrPath p = XR_NULL_PATH;
            EXPECT_EQ(stringToPath(instance, text, &p), XR_SUCCESS) << text;
            return p;
        };
        XrSystemGetInfo gi{XR_TYPE_SYSTEM_GET_INFO};
        gi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
        XrSystemId system = XR_NULL_SYSTEM_ID;
        ASSERT_EQ(rt.get<PFN_xrGetSystem>(instance, "xrGetSystem")(instance, &gi, &system), XR_SUCCESS);
        XrSystemProperties sp{XR_TYPE_SYSTEM_PROPERTIES};
        EXPECT_EQ(rt.get<PFN_xrGetSystemProperties>(instance, "xrGetSystemProperties")(instance, system, &sp),
                  XR_SUCCESS);
        XrActionSetCreateInfo si{XR_TYPE_ACTION_SET_CREATE_INFO};
        std::strcpy(si.actionSetName, "kept");
        std::strcpy(si.localizedActionSetName, "Kept");
        // One set stays until the instance is destroyed, the other is destroyed by hand.
        XrActionSet kept = XR_NULL_HANDLE, dropped = XR_NULL_HANDLE;
        auto createActionSet = rt.get<PFN_xrCreateActionSet>(instance, "xrCreateActionSet");
        ASSERT_EQ(createActionSet(instance, &si, &kept), XR_SUCCESS);
        // The structure is reused with new names, since a second set of the same name in one
        // instance is refused.
        std::strcpy(si.actionSetName, "dropped");
        std::strcpy(si.localizedActionSetName, "Dropped");
        ASSERT_EQ(createActionSet(instance, &si, &dropped), XR_SUCCESS);
        auto createAction = rt.get<PFN_xrCreateAction>(instance, "xrCreateAction");
        XrPath hands[] = {path("/user/hand/left"), path("/user/hand/right")};
        XrActionCreateInfo ai{XR_TYPE_ACTION_CREATE_INFO};
        std::strcpy(ai.actionName, "button");
        std::strcpy(ai.localizedActionName, "Button");
        ai.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
        ai.countSubactionPaths = 2;
        ai.subactionPaths = hands;
        XrAction button = XR_NULL_HANDLE, other = XR_NULL_HANDLE;
        ASSERT_EQ(createAction(kept, &ai, &button), XR_SUCCESS);
        // The same name and localized name as the first action: they need to be unique only within
        // their own set.
        ASSERT_EQ(createAction(dropped, &ai, &other), XR_SUCCESS);
        XrActionSuggestedBinding binding{button, path("/user/hand/right/input/a/click")};
        XrInteractionProfileSuggestedBinding sb{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
        sb.interactionProfile = path("/interaction_profiles/oculus/touch_controller");
        sb.countSuggestedBindings = 1;
        sb.suggestedBindings = &binding;
        EXPECT_EQ(rt.get<PFN_xrSuggestInteractionProfileBindings>(instance, "xrSuggestInteractionProfileBindings")(
                      instance, &sb),
                  XR_SUCCESS);
        // The action in this set has no destroy call of its own and goes with the set.
        EXPECT_EQ(rt.get<PFN_xrDestroyActionSet>(instance, "xrDestroyActionSet")(dropped), XR_SUCCESS);
        XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
        // No session was created, so there is no state change to report and the queue is empty.
        EXPECT_EQ(rt.get<PFN_xrPollEvent>(instance, "xrPollEvent")(instance, &event), XR_EVENT_UNAVAILABLE);
        char text[XR_MAX_RESULT_STRING_SIZE];
        EXPECT_EQ(rt.get<PFN_xrResultToString>(instance, "xrResultToString")(instance, XR_ERROR_PATH_INVALID, text),
                  XR_SUCCESS);
        // The kept set and its action go with the instance.
        EXPECT_EQ(rt.get<PFN_xrDestroyInstance>(instance, "xrDestroyInstance")(instance), XR_SUCCESS);
    }
    // The directory goes at the end of the test, so the variable would name a missing file.
    unsetenv("SIMXR_SCENARIO");
}

}  // namespace
