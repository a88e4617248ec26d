// A Vulkan layer that fails one chosen call, for the tests of what the
// program does when the device is lost or memory runs out mid-frame.
// QMX_VK_FAULT="<function> <n> <result>" fails the n-th call of the function
// (counted from 1) with the result and passes it on no further. Only the
// program's own calls count: those from a module whose file name holds
// QMX_VK_FAULT_PASS (the simulated runtime's library, which shares the
// device) go through uncounted. Listed first in VK_INSTANCE_LAYERS, it sits
// above the validation layer, which therefore never sees the failed call.
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// clang-format off
#define QMX_FAULT_RESULTS(X) \
    X(VK_ERROR_OUT_OF_HOST_MEMORY) X(VK_ERROR_OUT_OF_DEVICE_MEMORY) X(VK_ERROR_DEVICE_LOST) \
    X(VK_ERROR_MEMORY_MAP_FAILED)
// clang-format on

struct Fault {
    std::string function;
    long call = 0;
    VkResult result = VK_SUCCESS;
    std::string pass;
    long calls = 0;
};

Fault readFault() {
    Fault f;
    const char* spec = std::getenv("QMX_VK_FAULT");
    const char* pass = std::getenv("QMX_VK_FAULT_PASS");
    if (pass != nullptr) f.pass = pass;
    char function[128] = {}, result[128] = {};
    if (spec == nullptr || std::sscanf(spec, "%127s %ld %127s", function, &f.call, result) != 3) return f;
    f.function = function;
#define QMX_FAULT_RESULT(name) \
    if (std::strcmp(result, #name) == 0) f.result = name;
    QMX_FAULT_RESULTS(QMX_FAULT_RESULT)
#undef QMX_FAULT_RESULT
    if (f.result == VK_SUCCESS) std::fprintf(stderr, "vulkan fault layer: unknown result %s\n", result);
    return f;
}

std::mutex& lock() {
    static std::mutex m;
    return m;
}

Fault& fault() {
    static Fault f = readFault();
    return f;
}

// Whether this call of `function`, made from `caller`, is the one to fail.
bool failsNow(const char* function, void* caller) {
    std::lock_guard guard(lock());
    Fault& f = fault();
    if (f.result == VK_SUCCESS || f.function != function) return false;
    Dl_info info{};
    if (!f.pass.empty() && dladdr(caller, &info) != 0 && info.dli_fname != nullptr) {
        const char* slash = std::strrchr(info.dli_fname, '/');
        if (std::strstr(slash != nullptr ? slash + 1 : info.dli_fname, f.pass.c_str()) != nullptr) return false;
    }
    return ++f.calls == f.call;
}

VkResult failure() { return fault().result; }

// The next layer's entry points, by the dispatch table every handle of one
// instance or device starts with.
void* dispatchKey(const void* handle) { return *static_cast<void* const*>(handle); }
std::map<void*, PFN_vkGetInstanceProcAddr>& instances() {
    static std::map<void*, PFN_vkGetInstanceProcAddr> m;
    return m;
}
struct NextDevice {
    PFN_vkGetDeviceProcAddr getProcAddr = nullptr;
    PFN_vkQueueSubmit queueSubmit = nullptr;
    PFN_vkBeginCommandBuffer beginCommandBuffer = nullptr;
    PFN_vkEndCommandBuffer endCommandBuffer = nullptr;
    PFN_vkMapMemory mapMemory = nullptr;
};
std::map<void*, NextDevice>& devices() {
    static std::map<void*, NextDevice> m;
    return m;
}
NextDevice next(const void* handle) {
    std::lock_guard guard(lock());
    return devices()[dispatchKey(handle)];
}

VKAPI_ATTR VkResult VKAPI_CALL queueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
    if (failsNow("vkQueueSubmit", __builtin_return_address(0))) return failure();
    return next(queue).queueSubmit(queue, count, submits, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL beginCommandBuffer(VkCommandBuffer commands, const VkCommandBufferBeginInfo* info) {
    if (failsNow("vkBeginCommandBuffer", __builtin_return_address(0))) return failure();
    return next(commands).beginCommandBuffer(commands, info);
}

VKAPI_ATTR VkResult VKAPI_CALL endCommandBuffer(VkCommandBuffer commands) {
    if (failsNow("vkEndCommandBuffer", __builtin_return_address(0))) return failure();
    return next(commands).endCommandBuffer(commands);
}

VKAPI_ATTR VkResult VKAPI_CALL mapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size,
                                         VkMemoryMapFlags flags, void** data) {
    if (failsNow("vkMapMemory", __builtin_return_address(0))) return failure();
    return next(device).mapMemory(device, memory, offset, size, flags, data);
}

template <class Info>
Info* linkInfo(const void* chain, VkStructureType type) {
    for (auto* s = static_cast<const VkBaseInStructure*>(chain); s != nullptr; s = s->pNext) {
        auto* info = reinterpret_cast<Info*>(const_cast<VkBaseInStructure*>(s));
        if (s->sType == type && info->function == VK_LAYER_LINK_INFO) return info;
    }
    return nullptr;
}

VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo* create, const VkAllocationCallbacks* alloc,
                                              VkInstance* instance) {
    auto* link = linkInfo<VkLayerInstanceCreateInfo>(create->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    const PFN_vkGetInstanceProcAddr nextGet = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto nextCreate = reinterpret_cast<PFN_vkCreateInstance>(nextGet(VK_NULL_HANDLE, "vkCreateInstance"));
    const VkResult result = nextCreate(create, alloc, instance);
    if (result != VK_SUCCESS) return result;
    std::lock_guard guard(lock());
    instances()[dispatchKey(*instance)] = nextGet;
    return result;
}

PFN_vkGetInstanceProcAddr nextInstance(const void* handle) {
    std::lock_guard guard(lock());
    return instances()[dispatchKey(handle)];
}

VKAPI_ATTR void VKAPI_CALL destroyInstance(VkInstance instance, const VkAllocationCallbacks* alloc) {
    const PFN_vkGetInstanceProcAddr nextGet = nextInstance(instance);
    reinterpret_cast<PFN_vkDestroyInstance>(nextGet(instance, "vkDestroyInstance"))(instance, alloc);
    std::lock_guard guard(lock());
    instances().erase(dispatchKey(instance));
}

VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* create,
                                            const VkAllocationCallbacks* alloc, VkDevice* device) {
    auto* link = linkInfo<VkLayerDeviceCreateInfo>(create->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    const PFN_vkGetInstanceProcAddr nextGetInstance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr nextGet = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto nextCreate = reinterpret_cast<PFN_vkCreateDevice>(nextGetInstance(VK_NULL_HANDLE, "vkCreateDevice"));
    const VkResult result = nextCreate(physical, create, alloc, device);
    if (result != VK_SUCCESS) return result;
    NextDevice d;
    d.getProcAddr = nextGet;
    d.queueSubmit = reinterpret_cast<PFN_vkQueueSubmit>(nextGet(*device, "vkQueueSubmit"));
    d.beginCommandBuffer = reinterpret_cast<PFN_vkBeginCommandBuffer>(nextGet(*device, "vkBeginCommandBuffer"));
    d.endCommandBuffer = reinterpret_cast<PFN_vkEndCommandBuffer>(nextGet(*device, "vkEndCommandBuffer"));
    d.mapMemory = reinterpret_cast<PFN_vkMapMemory>(nextGet(*device, "vkMapMemory"));
    std::lock_guard guard(lock());
    devices()[dispatchKey(*device)] = d;
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroyDevice(VkDevice device, const VkAllocationCallbacks* alloc) {
    const NextDevice d = next(device);
    reinterpret_cast<PFN_vkDestroyDevice>(d.getProcAddr(device, "vkDestroyDevice"))(device, alloc);
    std::lock_guard guard(lock());
    devices().erase(dispatchKey(device));
}

PFN_vkVoidFunction deviceIntercept(const char* name) {
    struct Entry {
        const char* name;
        PFN_vkVoidFunction function;
    };
    static const Entry kEntries[] = {
        {"vkQueueSubmit", reinterpret_cast<PFN_vkVoidFunction>(&queueSubmit)},
        {"vkBeginCommandBuffer", reinterpret_cast<PFN_vkVoidFunction>(&beginCommandBuffer)},
        {"vkEndCommandBuffer", reinterpret_cast<PFN_vkVoidFunction>(&endCommandBuffer)},
        {"vkMapMemory", reinterpret_cast<PFN_vkVoidFunction>(&mapMemory)},
        {"vkDestroyDevice", reinterpret_cast<PFN_vkVoidFunction>(&destroyDevice)},
    };
    for (const Entry& e : kEntries) {
        if (std::strcmp(e.name, name) == 0) return e.function;
    }
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char* name);

PFN_vkVoidFunction instanceIntercept(const char* name) {
    if (std::strcmp(name, "vkCreateInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&createInstance);
    if (std::strcmp(name, "vkDestroyInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&destroyInstance);
    if (std::strcmp(name, "vkCreateDevice") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&createDevice);
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&getDeviceProcAddr);
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char* name);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&getInstanceProcAddr);
    }
    if (PFN_vkVoidFunction f = instanceIntercept(name)) return f;
    if (PFN_vkVoidFunction f = deviceIntercept(name)) return f;
    if (instance == VK_NULL_HANDLE) return nullptr;
    return nextInstance(instance)(instance, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&getDeviceProcAddr);
    if (PFN_vkVoidFunction f = deviceIntercept(name)) return f;
    return next(device).getProcAddr(device, name);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* version) {
    if (version == nullptr || version->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT) return VK_ERROR_INITIALIZATION_FAILED;
    if (version->loaderLayerInterfaceVersion > 2) version->loaderLayerInterfaceVersion = 2;
    version->pfnGetInstanceProcAddr = &getInstanceProcAddr;
    version->pfnGetDeviceProcAddr = &getDeviceProcAddr;
    version->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
