// The runtime's entry points, each named once here: the loader's table, the
// preamble every entry point shares and the scenario's faults all come from
// these lists.
#pragma once

#include <openxr/openxr.h>

#include <cstddef>
#include <optional>
#include <string>

namespace simxr {

// clang-format off
// Entry points without an object to look up.
#define SIMXR_GLOBAL_FUNCTIONS(X) \
    X(xrGetInstanceProcAddr) X(xrEnumerateApiLayerProperties) X(xrEnumerateInstanceExtensionProperties) X(xrCreateInstance)

// Each name here goes through ObjectEntry, so its first parameter must be a handle type that
// objectOf in entry.h accepts, and simxr needs an implementation of the same name. These rows
// carry no extension and are open to every instance.
#define SIMXR_CORE_FUNCTIONS(X)                                                                                     \
    X(xrDestroyInstance) X(xrGetInstanceProperties) X(xrPollEvent) X(xrResultToString)                              \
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

// A separate list per extension, because the table in functions.cpp gives one extension name to a
// whole list. Moving a name between lists changes what an instance must enable to reach it.
#define SIMXR_VULKAN_FUNCTIONS(X)                                                                         \
    X(xrGetVulkanInstanceExtensionsKHR) X(xrGetVulkanDeviceExtensionsKHR) X(xrGetVulkanGraphicsDeviceKHR) \
    X(xrGetVulkanGraphicsRequirementsKHR)

#define SIMXR_VULKAN2_FUNCTIONS(X)                                                           \
    X(xrCreateVulkanInstanceKHR) X(xrCreateVulkanDeviceKHR) X(xrGetVulkanGraphicsDevice2KHR) \
    X(xrGetVulkanGraphicsRequirements2KHR)

#define SIMXR_TIMESPEC_FUNCTIONS(X) X(xrConvertTimespecTimeToTimeKHR) X(xrConvertTimeToTimespecTimeKHR)

// Windows's own clock conversion, there only.
#if defined(_WIN32)
#define SIMXR_WIN32_TIME_FUNCTIONS(X) \
    X(xrConvertWin32PerformanceCounterToTimeKHR) X(xrConvertTimeToWin32PerformanceCounterKHR)
#else
// Defined as empty so that the combined list and the table still expand; the enum, count, names
// and rows all lose the same two entries.
#define SIMXR_WIN32_TIME_FUNCTIONS(X)
#endif

// Every entry point, in the order of `Fn`.
#define SIMXR_FUNCTIONS(X)                                                                                  \
    SIMXR_GLOBAL_FUNCTIONS(X) SIMXR_CORE_FUNCTIONS(X) SIMXR_VULKAN_FUNCTIONS(X) SIMXR_VULKAN2_FUNCTIONS(X) \
    SIMXR_TIMESPEC_FUNCTIONS(X) SIMXR_WIN32_TIME_FUNCTIONS(X)
// clang-format on

#define SIMXR_FN_ENUM(name) name,
// Values run from zero without gaps, which lets them index arrays: xrGetInstanceProcAddr is 0,
// xrCreateInstance 3, xrDestroyInstance 4. Adding a name shifts all that follow. The Windows list
// comes last, so the other values are the same on each platform.
enum class Fn : size_t { SIMXR_FUNCTIONS(SIMXR_FN_ENUM) };
#undef SIMXR_FN_ENUM

#define SIMXR_FN_COUNT(name) +1
// Expands to a sum of ones: the four global names alone would give 0 +1 +1 +1 +1 = 4.
constexpr size_t kFunctionCount = 0 SIMXR_FUNCTIONS(SIMXR_FN_COUNT);
#undef SIMXR_FN_COUNT

#define SIMXR_FN_NAME(name) #name,
// Built from the same list as Fn, so position and enumerator agree without a check.
inline constexpr const char* kFunctionNames[] = {SIMXR_FUNCTIONS(SIMXR_FN_NAME)};
#undef SIMXR_FN_NAME

// No range check, so f must be a real enumerator and not an arbitrary cast number.
inline const char* functionName(Fn f) { return kFunctionNames[static_cast<size_t>(f)]; }

// Scans in list order for an exact, case-sensitive match: "xrCreateInstance" stops at i = 3 and
// gives Fn::xrCreateInstance. An empty or unknown name runs through the whole list and gives
// nullopt.
inline std::optional<Fn> functionByName(const std::string& name) {
    for (size_t i = 0; i < kFunctionCount; ++i) {
        if (name == kFunctionNames[i]) return static_cast<Fn>(i);
    }
    return std::nullopt;
}

}  // namespace simxr
