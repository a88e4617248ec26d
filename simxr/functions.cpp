// The runtime's entry points by name.
#include <type_traits>

#include "runtime.h"

namespace simxr {

// clang-format off
#define SIMXR_CORE_FUNCTIONS(X)                                                                                     \
    X(xrGetInstanceProcAddr) X(xrEnumerateApiLayerProperties) X(xrEnumerateInstanceExtensionProperties)             \
    X(xrCreateInstance) X(xrDestroyInstance) X(xrGetInstanceProperties) X(xrPollEvent) X(xrResultToString)          \
    X(xrStructureTypeToString) X(xrGetSystem) X(xrGetSystemProperties) X(xrEnumerateEnvironmentBlendModes)          \
    X(xrCreateSession) X(xrDestroySession) X(xrEnumerateReferenceSpaces) X(xrCreateReferenceSpace)                  \
    X(xrGetReferenceSpaceBoundsRect) X(xrCreateActionSpace) X(xrLocateSpace) X(xrDestroySpace)                      \
    X(xrEnumerateViewConfigurations) X(xrGetViewConfigurationProperties) X(xrEnumerateViewConfigurationViews)       \
    X(xrEnumerateSwapchainFormats) X(xrCreateSwapchain) X(xrDestroySwapchain) X(xrEnumerateSwapchainImages)         \
    X(xrAcquireSwapchainImage) X(xrWaitSwapchainImage) X(xrReleaseSwapchainImage) X(xrBeginSession) X(xrEndSession) \
    X(xrRequestExitSession) X(xrWaitFrame) X(xrBeginFrame) X(xrEndFrame) X(xrLocateViews) X(xrStringToPath)         \
    X(xrPathToString) X(xrCreateActionSet) X(xrDestroyActionSet) X(xrCreateAction) X(xrDestroyAction)               \
    X(xrSuggestInteractionProfileBindings) X(xrAttachSessionActionSets) X(xrGetCurrentInteractionProfile)           \
    X(xrGetActionStateBoolean) X(xrGetActionStateFloat) X(xrGetActionStateVector2f) X(xrGetActionStatePose)         \
    X(xrSyncActions) X(xrEnumerateBoundSourcesForAction) X(xrGetInputSourceLocalizedName) X(xrApplyHapticFeedback)  \
    X(xrStopHapticFeedback)
// clang-format on

// clang-format off
#define SIMXR_VULKAN_FUNCTIONS(X)                                                                         \
    X(xrGetVulkanInstanceExtensionsKHR) X(xrGetVulkanDeviceExtensionsKHR) X(xrGetVulkanGraphicsDeviceKHR) \
    X(xrGetVulkanGraphicsRequirementsKHR)
// clang-format on

// clang-format off
#define SIMXR_VULKAN2_FUNCTIONS(X)                                                           \
    X(xrCreateVulkanInstanceKHR) X(xrCreateVulkanDeviceKHR) X(xrGetVulkanGraphicsDevice2KHR) \
    X(xrGetVulkanGraphicsRequirements2KHR)
// clang-format on

// clang-format off
#define SIMXR_TIMESPEC_FUNCTIONS(X) X(xrConvertTimespecTimeToTimeKHR) X(xrConvertTimeToTimespecTimeKHR)
// clang-format on

#define SIMXR_DECLARE(name) std::remove_pointer_t<PFN_##name> name;
SIMXR_CORE_FUNCTIONS(SIMXR_DECLARE)
SIMXR_VULKAN_FUNCTIONS(SIMXR_DECLARE)
SIMXR_VULKAN2_FUNCTIONS(SIMXR_DECLARE)
SIMXR_TIMESPEC_FUNCTIONS(SIMXR_DECLARE)
#undef SIMXR_DECLARE

namespace {

struct Entry {
    const char* name;
    PFN_xrVoidFunction function;
    const char* extension;
};

#define SIMXR_CORE_ENTRY(name) {#name, reinterpret_cast<PFN_xrVoidFunction>(&name), nullptr},
#define SIMXR_VULKAN_ENTRY(name) \
    {#name, reinterpret_cast<PFN_xrVoidFunction>(&name), XR_KHR_VULKAN_ENABLE_EXTENSION_NAME},
#define SIMXR_VULKAN2_ENTRY(name) \
    {#name, reinterpret_cast<PFN_xrVoidFunction>(&name), XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME},
#define SIMXR_TIMESPEC_ENTRY(name) \
    {#name, reinterpret_cast<PFN_xrVoidFunction>(&name), XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME},
const Entry kEntries[] = {SIMXR_CORE_FUNCTIONS(SIMXR_CORE_ENTRY) SIMXR_VULKAN_FUNCTIONS(
    SIMXR_VULKAN_ENTRY) SIMXR_VULKAN2_FUNCTIONS(SIMXR_VULKAN2_ENTRY) SIMXR_TIMESPEC_FUNCTIONS(SIMXR_TIMESPEC_ENTRY)};
#undef SIMXR_TIMESPEC_ENTRY
#undef SIMXR_VULKAN2_ENTRY
#undef SIMXR_CORE_ENTRY
#undef SIMXR_VULKAN_ENTRY

}  // namespace

PFN_xrVoidFunction findFunction(const std::string& name, const Instance* instance, bool& needsInstance) {
    needsInstance = !(name == "xrEnumerateInstanceExtensionProperties" || name == "xrEnumerateApiLayerProperties" ||
                      name == "xrCreateInstance");
    for (const Entry& e : kEntries) {
        if (name != e.name) continue;
        if (e.extension != nullptr && instance != nullptr && instance->extensions.count(e.extension) == 0)
            return nullptr;
        return e.function;
    }
    return nullptr;
}

bool isRuntimeFunctionName(const std::string& name) {
    for (const Entry& e : kEntries) {
        if (name == e.name) return true;
    }
    return false;
}

}  // namespace simxr
