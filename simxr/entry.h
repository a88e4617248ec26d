// The boundary every entry point shares: the runtime's lock, the object its
// handle names, the extension it belongs to, the scenario's injected faults,
// and no exception past it. The implementations behind it get the object, not
// the handle.
#pragma once

#include <exception>
#include <type_traits>

#include "functions.h"
#include "runtime.h"

namespace simxr {

inline Instance* objectOf(XrInstance h) { return getInstance(h); }
inline Session* objectOf(XrSession h) { return getSession(h); }
inline Space* objectOf(XrSpace h) { return getSpace(h); }
inline ActionSet* objectOf(XrActionSet h) { return getActionSet(h); }
inline Action* objectOf(XrAction h) { return getAction(h); }
inline Swapchain* objectOf(XrSwapchain h) { return getSwapchain(h); }

inline Instance& instanceOf(Instance& i) { return i; }
inline Instance& instanceOf(Session& s) { return *s.instance; }
inline Instance& instanceOf(Space& s) { return *s.session->instance; }
inline Instance& instanceOf(ActionSet& s) { return *s.instance; }
inline Instance& instanceOf(Action& a) { return *a.set->instance; }
inline Instance& instanceOf(Swapchain& s) { return *s.session->instance; }

template <class Handle>
using ObjectOf = std::remove_pointer_t<decltype(objectOf(std::declval<Handle>()))>;

// Writes one line naming the function and what escaped it.
XrResult internalFailure(Fn f, const char* what) noexcept;

bool extensionEnabled(const Instance& instance, Fn f);

// An entry point on an object: its implementation takes the object its first
// handle names, never null, where the API takes the handle.
template <class Pfn>
struct ObjectEntry;
template <class Handle, class... Args>
struct ObjectEntry<XrResult(XRAPI_PTR*)(Handle, Args...)> {
    using Implementation = XrResult (*)(ObjectOf<Handle>*, Args...);

    template <Fn F, Implementation implementation>
    static XrResult XRAPI_CALL call(Handle handle, Args... args) noexcept {
        try {
            std::lock_guard lock(runtimeLock());
            ObjectOf<Handle>* object = objectOf(handle);
            if (object == nullptr) return XR_ERROR_HANDLE_INVALID;
            Instance& instance = instanceOf(*object);
            if (!extensionEnabled(instance, F)) return XR_ERROR_FUNCTION_UNSUPPORTED;
            if (instanceLost(instance, F)) return XR_ERROR_INSTANCE_LOST;
            const auto fault = injectedFault(instance, F);
            if (fault && !fault->callRuns) return fault->result;
            const XrResult result = implementation(object, args...);
            return fault && result == XR_SUCCESS ? fault->result : result;
        } catch (const std::exception& e) {
            return internalFailure(F, e.what());
        } catch (...) {
            return internalFailure(F, "unknown exception");
        }
    }
};

// An entry point without an object: the lock and the boundary only.
template <class Pfn>
struct GlobalEntry;
template <class... Args>
struct GlobalEntry<XrResult(XRAPI_PTR*)(Args...)> {
    using Implementation = XrResult (*)(Args...);

    template <Fn F, Implementation implementation>
    static XrResult XRAPI_CALL call(Args... args) noexcept {
        try {
            std::lock_guard lock(runtimeLock());
            return implementation(args...);
        } catch (const std::exception& e) {
            return internalFailure(F, e.what());
        } catch (...) {
            return internalFailure(F, "unknown exception");
        }
    }
};

// The implementations, declared from the API's own function types so that a
// definition that drifts from its entry point does not link.
#define SIMXR_DECLARE_GLOBAL(name) std::remove_pointer_t<PFN_##name> name;
#define SIMXR_DECLARE_OBJECT(name) std::remove_pointer_t<ObjectEntry<PFN_##name>::Implementation> name;
SIMXR_GLOBAL_FUNCTIONS(SIMXR_DECLARE_GLOBAL)
SIMXR_CORE_FUNCTIONS(SIMXR_DECLARE_OBJECT)
SIMXR_VULKAN_FUNCTIONS(SIMXR_DECLARE_OBJECT)
SIMXR_VULKAN2_FUNCTIONS(SIMXR_DECLARE_OBJECT)
SIMXR_TIMESPEC_FUNCTIONS(SIMXR_DECLARE_OBJECT)
SIMXR_WIN32_TIME_FUNCTIONS(SIMXR_DECLARE_OBJECT)
#undef SIMXR_DECLARE_GLOBAL
#undef SIMXR_DECLARE_OBJECT

}  // namespace simxr
