// An OpenXR API layer that writes one line to standard error as each of a
// few frame calls returns ("xr call: xrEndFrame XR_SUCCESS"), so that a test
// can see where the program's own standard error lines (a fatal box's, on
// POSIX) fall among them. Everything else passes through. Tests load it
// from outside: XR_API_LAYER_PATH=<its manifest's directory> and
// XR_ENABLE_API_LAYERS=XR_APILAYER_QMX_call_trace.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "openxr_shared/loader_interface.h"

namespace {

// Sits between the OpenXR loader and the next layer or runtime. Negotiation hands the loader two
// entry points: instance creation, which builds the rest of the chain and fills the globals below,
// and the function lookup, which hands out hooks for the traced calls and forwards other names. A
// hook calls the saved next function, then writes its line. The globals hold one instance, so
// creating another replaces the pointers that the hooks use.
constexpr const char* kLayerName = "XR_APILAYER_QMX_call_trace";

// clang-format off
#define QMX_TRACED_CALLS(X) \
    X(xrWaitFrame, (XrSession s, const XrFrameWaitInfo* i, XrFrameState* f), (s, i, f)) \
    X(xrBeginFrame, (XrSession s, const XrFrameBeginInfo* i), (s, i)) \
    X(xrEndFrame, (XrSession s, const XrFrameEndInfo* i), (s, i)) \
    X(xrAcquireSwapchainImage, (XrSwapchain s, const XrSwapchainImageAcquireInfo* i, uint32_t* n), (s, i, n)) \
    X(xrWaitSwapchainImage, (XrSwapchain s, const XrSwapchainImageWaitInfo* i), (s, i)) \
    X(xrReleaseSwapchainImage, (XrSwapchain s, const XrSwapchainImageReleaseInfo* i), (s, i))
// clang-format on

PFN_xrGetInstanceProcAddr g_nextGipa = nullptr;
XrInstance g_instance = XR_NULL_HANDLE;
#define QMX_NEXT(name, params, args) PFN_##name g_next_##name = nullptr;
QMX_TRACED_CALLS(QMX_NEXT)
#undef QMX_NEXT

// One write per line: another thread's output can only fall between lines.
void trace(const char* name, XrResult result) {
    // The longest line, xrReleaseSwapchainImage with an eleven-character number, takes 45
    // characters. snprintf returns the untruncated length, so a line that outgrew the buffer would
    // make write read past its end.
    char line[128];
    const int length = std::snprintf(line, sizeof line, "xr call: %s %d\n", name, static_cast<int>(result));
    if (length <= 0) return;
    // A short write loses the line, which the test then finds missing.
    [[maybe_unused]] const ssize_t written = write(2, line, static_cast<size_t>(length));
}

// The line comes after the next function has returned, so it follows whatever that call wrote
// itself. The result is printed as a number: a successful xrEndFrame gives "xr call: xrEndFrame
// 0".
#define QMX_HOOK(name, params, args)                    \
    XRAPI_ATTR XrResult XRAPI_CALL hook_##name params { \
        const XrResult result = g_next_##name args;     \
        trace(#name, result);                           \
        return result;                                  \
    }
QMX_TRACED_CALLS(QMX_HOOK)
#undef QMX_HOOK

XRAPI_ATTR XrResult XRAPI_CALL layerGetInstanceProcAddr(XrInstance instance, const char* name,
                                                        PFN_xrVoidFunction* function) {
    // Hooks go out only for the instance whose next pointers were loaded. A null instance or
    // another handle goes down the chain, as does a traced name whose pointer is null.
    if (name != nullptr && function != nullptr && instance != XR_NULL_HANDLE && instance == g_instance) {
#define QMX_OFFER(fn, params, args)                                   \
    if (std::strcmp(name, #fn) == 0 && g_next_##fn != nullptr) {      \
        *function = reinterpret_cast<PFN_xrVoidFunction>(&hook_##fn); \
        return XR_SUCCESS;                                            \
    }
        QMX_TRACED_CALLS(QMX_OFFER)
#undef QMX_OFFER
    }
    // Until an instance has been created there is nothing to forward to.
    if (g_nextGipa == nullptr) return XR_ERROR_HANDLE_INVALID;
    return g_nextGipa(instance, name, function);
}

XRAPI_ATTR XrResult XRAPI_CALL layerCreateApiLayerInstance(const XrInstanceCreateInfo* info,
                                                           const XrApiLayerCreateInfo* layerInfo,
                                                           XrInstance* instance) {
    if (layerInfo == nullptr || layerInfo->nextInfo == nullptr ||
        std::strcmp(layerInfo->nextInfo->layerName, kLayerName) != 0) {
        return XR_ERROR_INITIALIZATION_FAILED;
    }
    XrApiLayerCreateInfo nextLayerInfo = *layerInfo;
    // Each layer expects its own entry at the head of the list, as the name check above does, so
    // the next one gets a copy that starts one entry further on.
    nextLayerInfo.nextInfo = layerInfo->nextInfo->next;
    const PFN_xrGetInstanceProcAddr nextGipa = layerInfo->nextInfo->nextGetInstanceProcAddr;
    const XrResult result = layerInfo->nextInfo->nextCreateApiLayerInstance(info, &nextLayerInfo, instance);
    // A failed creation leaves the globals as they were.
    if (XR_FAILED(result)) return result;
    g_nextGipa = nextGipa;
    g_instance = *instance;
// Asks the next layer's lookup, not this one's, so that a hook never ends up calling itself. A
// failed lookup leaves null, which keeps that hook from being offered.
#define QMX_LOAD(name, params, args)                                                                    \
    if (XR_FAILED(nextGipa(*instance, #name, reinterpret_cast<PFN_xrVoidFunction*>(&g_next_##name)))) { \
        g_next_##name = nullptr;                                                                        \
    }
    QMX_TRACED_CALLS(QMX_LOAD)
#undef QMX_LOAD
    return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) XRAPI_ATTR XrResult XRAPI_CALL xrNegotiateLoaderApiLayerInterface(
    const XrNegotiateLoaderInfo* loaderInfo, const char* layerName, XrNegotiateApiLayerRequest* layerRequest) {
    // The loader's version range must include the one version this layer is built for, since that
    // is the version it answers with.
    if (loaderInfo == nullptr || layerRequest == nullptr || layerName == nullptr ||
        std::strcmp(layerName, kLayerName) != 0 || loaderInfo->structType != XR_LOADER_INTERFACE_STRUCT_LOADER_INFO ||
        layerRequest->structType != XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST ||
        loaderInfo->minInterfaceVersion > XR_CURRENT_LOADER_API_LAYER_VERSION ||
        loaderInfo->maxInterfaceVersion < XR_CURRENT_LOADER_API_LAYER_VERSION) {
        return XR_ERROR_INITIALIZATION_FAILED;
    }
    layerRequest->layerInterfaceVersion = XR_CURRENT_LOADER_API_LAYER_VERSION;
    layerRequest->layerApiVersion = XR_CURRENT_API_VERSION;
    layerRequest->getInstanceProcAddr = &layerGetInstanceProcAddr;
    layerRequest->createApiLayerInstance = &layerCreateApiLayerInstance;
    return XR_SUCCESS;
}
