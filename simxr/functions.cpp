// The runtime's entry points by name, each behind the shared boundary.
#include <cstdio>

#include "entry.h"

namespace simxr {

namespace {

// Pairs each entry point's wrapped function pointer with the extension that gates it, and answers
// lookups against that table. A name becomes an Fn, the Fn indexes the table, and the row gives
// both the pointer to hand out and the extension to test. That test runs at lookup when an
// instance is given, and again inside ObjectEntry's call.
struct Entry {
    PFN_xrVoidFunction function;
    const char* extension;  // nullptr for the core
};

// Erases the signature so that unlike functions fit one table; a caller must cast back to the
// exact PFN type before calling.
template <class F>
PFN_xrVoidFunction untyped(F* f) {
    return reinterpret_cast<PFN_xrVoidFunction>(f);
}

#define SIMXR_GLOBAL_ENTRY(name) {untyped(&GlobalEntry<PFN_##name>::call<Fn::name, &simxr::name>), nullptr},
#define SIMXR_OBJECT_ENTRY(name, extension) \
    {untyped(&ObjectEntry<PFN_##name>::call<Fn::name, &simxr::name>), extension},
#define SIMXR_CORE_ENTRY(name) SIMXR_OBJECT_ENTRY(name, nullptr)
#define SIMXR_VULKAN_ENTRY(name) SIMXR_OBJECT_ENTRY(name, XR_KHR_VULKAN_ENABLE_EXTENSION_NAME)
#define SIMXR_VULKAN2_ENTRY(name) SIMXR_OBJECT_ENTRY(name, XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME)
#define SIMXR_TIMESPEC_ENTRY(name) SIMXR_OBJECT_ENTRY(name, XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME)
#define SIMXR_WIN32_TIME_ENTRY(name) \
    SIMXR_OBJECT_ENTRY(name, XR_KHR_WIN32_CONVERT_PERFORMANCE_COUNTER_TIME_EXTENSION_NAME)
// In the order of SIMXR_FUNCTIONS, so that Fn indexes it.
const Entry kEntries[] = {SIMXR_GLOBAL_FUNCTIONS(SIMXR_GLOBAL_ENTRY) SIMXR_CORE_FUNCTIONS(SIMXR_CORE_ENTRY)
                              SIMXR_VULKAN_FUNCTIONS(SIMXR_VULKAN_ENTRY) SIMXR_VULKAN2_FUNCTIONS(SIMXR_VULKAN2_ENTRY)
                                  SIMXR_TIMESPEC_FUNCTIONS(SIMXR_TIMESPEC_ENTRY)
                                      SIMXR_WIN32_TIME_FUNCTIONS(SIMXR_WIN32_TIME_ENTRY)};
#undef SIMXR_WIN32_TIME_ENTRY
#undef SIMXR_TIMESPEC_ENTRY
#undef SIMXR_VULKAN2_ENTRY
#undef SIMXR_VULKAN_ENTRY
#undef SIMXR_CORE_ENTRY
#undef SIMXR_OBJECT_ENTRY
#undef SIMXR_GLOBAL_ENTRY
// Catches a missing or extra row, but not two lists swapped; their order must be kept by hand.
static_assert(std::size(kEntries) == kFunctionCount);

const Entry& entry(Fn f) { return kEntries[static_cast<size_t>(f)]; }

}  // namespace

bool extensionEnabled(const Instance& instance, Fn f) {
    const char* extension = entry(f).extension;
    // The null test comes first so that a core function's null never becomes a lookup key.
    return extension == nullptr || instance.extensions.count(extension) != 0;
}

// Runs inside the catch handlers of noexcept functions, so it must not throw itself.
XrResult internalFailure(Fn f, const char* what) noexcept {
    std::fprintf(stderr, "simxr: %s: internal error: %s\n", functionName(f), what);
    return XR_ERROR_RUNTIME_FAILURE;
}

PFN_xrVoidFunction entryPoint(Fn f) { return entry(f).function; }

PFN_xrVoidFunction findFunction(const std::string& name, const Instance* instance, bool& needsInstance) {
    auto f = functionByName(name);
    // Set before any return, so it holds even when the result is null. An unknown name leaves f
    // empty, which equals no Fn, and so yields true.
    needsInstance = !(f == Fn::xrEnumerateInstanceExtensionProperties || f == Fn::xrEnumerateApiLayerProperties ||
                      f == Fn::xrCreateInstance);
    if (!f) return nullptr;
    // Without an instance this test is skipped and the pointer still returned; needsInstance then
    // tells the caller.
    if (instance != nullptr && !extensionEnabled(*instance, *f)) return nullptr;
    return entry(*f).function;
}

}  // namespace simxr
