// A Vulkan layer that fails one chosen call, for the tests of what the
// program does when the device is lost or memory runs out mid-frame.
// QMX_VK_FAULT="<function> <n> <result>" fails the n-th call of the function
// (counted from 1) with the result and passes it on no further. Only the
// program's own calls count: those from a module whose file name holds
// QMX_VK_FAULT_PASS (the simulated runtime's library, which shares the
// device) go through uncounted. Listed first in VK_INSTANCE_LAYERS, it sits
// above the validation layer, which therefore never sees the failed call.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "tests/support/vulkan_layer_core.h"

namespace {

// clang-format off
#define QMX_FAULT_RESULTS(X) \
    X(VK_ERROR_OUT_OF_HOST_MEMORY) X(VK_ERROR_OUT_OF_DEVICE_MEMORY) X(VK_ERROR_DEVICE_LOST) \
    X(VK_ERROR_MEMORY_MAP_FAILED)
#define QMX_FAULT_CALLS(X) X(QueueSubmit) X(BeginCommandBuffer) X(EndCommandBuffer) X(MapMemory) X(WaitForFences) \
    X(ResetFences)
// clang-format on
enum : std::size_t { QMX_FAULT_CALLS(QMX_LAYER_INDEX) };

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

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
    if (failsNow("vkQueueSubmit", __builtin_return_address(0))) return failure();
    return QMX_LAYER_NEXT(QueueSubmit, queue)(queue, count, submits, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer commands, const VkCommandBufferBeginInfo* info) {
    if (failsNow("vkBeginCommandBuffer", __builtin_return_address(0))) return failure();
    return QMX_LAYER_NEXT(BeginCommandBuffer, commands)(commands, info);
}

VKAPI_ATTR VkResult VKAPI_CALL EndCommandBuffer(VkCommandBuffer commands) {
    if (failsNow("vkEndCommandBuffer", __builtin_return_address(0))) return failure();
    return QMX_LAYER_NEXT(EndCommandBuffer, commands)(commands);
}

VKAPI_ATTR VkResult VKAPI_CALL MapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size,
                                         VkMemoryMapFlags flags, void** data) {
    if (failsNow("vkMapMemory", __builtin_return_address(0))) return failure();
    return QMX_LAYER_NEXT(MapMemory, device)(device, memory, offset, size, flags, data);
}

VKAPI_ATTR VkResult VKAPI_CALL WaitForFences(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all,
                                             uint64_t timeout) {
    if (failsNow("vkWaitForFences", __builtin_return_address(0))) return failure();
    return QMX_LAYER_NEXT(WaitForFences, device)(device, count, fences, all, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL ResetFences(VkDevice device, uint32_t count, const VkFence* fences) {
    if (failsNow("vkResetFences", __builtin_return_address(0))) return failure();
    return QMX_LAYER_NEXT(ResetFences, device)(device, count, fences);
}

}  // namespace

qmx_test::vulkan_layer::DeviceFunctions qmx_test::vulkan_layer::layerDeviceFunctions() {
    static const DeviceFunction kOwn[] = {QMX_FAULT_CALLS(QMX_LAYER_ENTRY)};
    static_assert(std::size(kOwn) <= kMaxDeviceFunctions);
    return {kOwn, std::size(kOwn)};
}
