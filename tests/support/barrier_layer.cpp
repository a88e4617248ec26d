// A Vulkan layer that writes down every image barrier a command buffer
// records (vkCmdPipelineBarrier and vkCmdPipelineBarrier2), one JSON line
// each, into the file QMX_BARRIER_LOG names, and otherwise passes everything
// on. Tests load it from outside: VK_ADD_LAYER_PATH=<its manifest's
// directory> and VK_LOADER_LAYERS_ENABLE=VK_LAYER_QMX_barrier_record. It
// keeps nothing on the heap, so a leak check of the process sees nothing of
// it.
#include <fcntl.h>
#include <unistd.h>
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define QMX_LAYER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Dispatchable handles of one instance or device share the loader's
// dispatch table pointer: their first word.
void* keyOf(const void* handle) { return *static_cast<void* const*>(handle); }

struct InstanceEntry {
    void* key;
    PFN_vkGetInstanceProcAddr next;
    PFN_vkDestroyInstance destroy;
};
struct DeviceEntry {
    void* key;
    PFN_vkGetDeviceProcAddr next;
    PFN_vkDestroyDevice destroy;
    PFN_vkCmdPipelineBarrier barrier;
    PFN_vkCmdPipelineBarrier2 barrier2;
    PFN_vkCmdPipelineBarrier2KHR barrier2Khr;
};

constexpr int kSlots = 16;
std::mutex g_lock;
InstanceEntry g_instances[kSlots];
DeviceEntry g_devices[kSlots];

template <typename Entry>
Entry* find(Entry (&entries)[kSlots], void* key) {
    for (Entry& e : entries) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

InstanceEntry* instanceOf(const void* handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    return find(g_instances, keyOf(handle));
}
DeviceEntry* deviceOf(const void* handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    return find(g_devices, keyOf(handle));
}

void record(const char* call, uint64_t srcStage, uint64_t dstStage, uint64_t srcAccess, uint64_t dstAccess,
            VkImageLayout oldLayout, VkImageLayout newLayout, const VkImageSubresourceRange& range) {
    const char* file = std::getenv("QMX_BARRIER_LOG");
    if (file == nullptr || file[0] == '\0') return;
    char line[512];
    const int length = std::snprintf(
        line, sizeof line,
        "{\"call\": \"%s\", \"src_stage\": %llu, \"dst_stage\": %llu, \"src_access\": %llu, \"dst_access\": %llu, "
        "\"old_layout\": %d, \"new_layout\": %d, \"aspect\": %u, \"base_layer\": %u, \"layer_count\": %u}\n",
        call, static_cast<unsigned long long>(srcStage), static_cast<unsigned long long>(dstStage),
        static_cast<unsigned long long>(srcAccess), static_cast<unsigned long long>(dstAccess),
        static_cast<int>(oldLayout), static_cast<int>(newLayout), range.aspectMask, range.baseArrayLayer,
        range.layerCount);
    std::lock_guard<std::mutex> hold(g_lock);
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, static_cast<size_t>(length)) != length) std::fputs("barrier layer: short write\n", stderr);
    close(fd);
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier(VkCommandBuffer commands, VkPipelineStageFlags srcStage,
                                              VkPipelineStageFlags dstStage, VkDependencyFlags dependency,
                                              uint32_t memoryCount, const VkMemoryBarrier* memory, uint32_t bufferCount,
                                              const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                              const VkImageMemoryBarrier* images) {
    for (uint32_t i = 0; i < imageCount; ++i) {
        record("vkCmdPipelineBarrier", srcStage, dstStage, images[i].srcAccessMask, images[i].dstAccessMask,
               images[i].oldLayout, images[i].newLayout, images[i].subresourceRange);
    }
    deviceOf(commands)->barrier(commands, srcStage, dstStage, dependency, memoryCount, memory, bufferCount, buffers,
                                imageCount, images);
}

void recordDependency(const char* call, const VkDependencyInfo* info) {
    for (uint32_t i = 0; i < info->imageMemoryBarrierCount; ++i) {
        const VkImageMemoryBarrier2& b = info->pImageMemoryBarriers[i];
        record(call, b.srcStageMask, b.dstStageMask, b.srcAccessMask, b.dstAccessMask, b.oldLayout, b.newLayout,
               b.subresourceRange);
    }
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier2(VkCommandBuffer commands, const VkDependencyInfo* info) {
    recordDependency("vkCmdPipelineBarrier2", info);
    deviceOf(commands)->barrier2(commands, info);
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier2KHR(VkCommandBuffer commands, const VkDependencyInfo* info) {
    recordDependency("vkCmdPipelineBarrier2", info);
    deviceOf(commands)->barrier2Khr(commands, info);
}

template <typename Info, typename Link>
Link* linkOf(const Info* info, VkStructureType type) {
    auto* chain = static_cast<const VkBaseInStructure*>(info->pNext);
    for (; chain != nullptr; chain = chain->pNext) {
        auto* layer = reinterpret_cast<Link*>(const_cast<VkBaseInStructure*>(chain));
        if (chain->sType == type && layer->function == VK_LAYER_LINK_INFO) return layer;
    }
    return nullptr;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
                                              VkInstance* instance) {
    auto* link =
        linkOf<VkInstanceCreateInfo, VkLayerInstanceCreateInfo>(info, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    const PFN_vkGetInstanceProcAddr next = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto create = reinterpret_cast<PFN_vkCreateInstance>(next(VK_NULL_HANDLE, "vkCreateInstance"));
    const VkResult result = create(info, allocator, instance);
    if (result != VK_SUCCESS) return result;
    std::lock_guard<std::mutex> hold(g_lock);
    InstanceEntry* slot = find(g_instances, nullptr);
    if (slot != nullptr) {
        *slot = {keyOf(*instance), next, reinterpret_cast<PFN_vkDestroyInstance>(next(*instance, "vkDestroyInstance"))};
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator) {
    if (instance == VK_NULL_HANDLE) return;
    InstanceEntry* entry = instanceOf(instance);
    if (entry == nullptr) return;
    const PFN_vkDestroyInstance destroy = entry->destroy;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        *entry = {};
    }
    destroy(instance, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
    auto* link = linkOf<VkDeviceCreateInfo, VkLayerDeviceCreateInfo>(info, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    const PFN_vkGetInstanceProcAddr nextInstance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr next = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto create = reinterpret_cast<PFN_vkCreateDevice>(nextInstance(VK_NULL_HANDLE, "vkCreateDevice"));
    const VkResult result = create(physical, info, allocator, device);
    if (result != VK_SUCCESS) return result;
    std::lock_guard<std::mutex> hold(g_lock);
    DeviceEntry* slot = find(g_devices, nullptr);
    if (slot != nullptr) {
        *slot = {keyOf(*device),
                 next,
                 reinterpret_cast<PFN_vkDestroyDevice>(next(*device, "vkDestroyDevice")),
                 reinterpret_cast<PFN_vkCmdPipelineBarrier>(next(*device, "vkCmdPipelineBarrier")),
                 reinterpret_cast<PFN_vkCmdPipelineBarrier2>(next(*device, "vkCmdPipelineBarrier2")),
                 reinterpret_cast<PFN_vkCmdPipelineBarrier2KHR>(next(*device, "vkCmdPipelineBarrier2KHR"))};
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
    if (device == VK_NULL_HANDLE) return;
    DeviceEntry* entry = deviceOf(device);
    if (entry == nullptr) return;
    const PFN_vkDestroyDevice destroy = entry->destroy;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        *entry = {};
    }
    destroy(device, allocator);
}

// The device functions this layer stands in front of; null for the rest.
PFN_vkVoidFunction ownDeviceFunction(const char* name, const DeviceEntry* entry) {
    if (std::strcmp(name, "vkDestroyDevice") == 0) return reinterpret_cast<PFN_vkVoidFunction>(DestroyDevice);
    if (std::strcmp(name, "vkCmdPipelineBarrier") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(CmdPipelineBarrier);
    }
    // The Vulkan 1.3 and the extension's entry point may both be asked for;
    // each is offered only where the device has it.
    if (std::strcmp(name, "vkCmdPipelineBarrier2") == 0) {
        return entry == nullptr || entry->barrier2 != nullptr
                   ? reinterpret_cast<PFN_vkVoidFunction>(CmdPipelineBarrier2)
                   : nullptr;
    }
    if (std::strcmp(name, "vkCmdPipelineBarrier2KHR") == 0) {
        return entry == nullptr || entry->barrier2Khr != nullptr
                   ? reinterpret_cast<PFN_vkVoidFunction>(CmdPipelineBarrier2KHR)
                   : nullptr;
    }
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(GetInstanceProcAddr);
    }
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(GetDeviceProcAddr);
    if (std::strcmp(name, "vkCreateInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(CreateInstance);
    if (std::strcmp(name, "vkDestroyInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(DestroyInstance);
    if (std::strcmp(name, "vkCreateDevice") == 0) return reinterpret_cast<PFN_vkVoidFunction>(CreateDevice);
    if (instance == VK_NULL_HANDLE) return nullptr;
    if (PFN_vkVoidFunction own = ownDeviceFunction(name, nullptr)) return own;
    const InstanceEntry* entry = instanceOf(instance);
    return entry == nullptr ? nullptr : entry->next(instance, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(GetDeviceProcAddr);
    const DeviceEntry* entry = deviceOf(device);
    if (entry == nullptr) return nullptr;
    if (PFN_vkVoidFunction own = ownDeviceFunction(name, entry)) return own;
    return entry->next(device, name);
}

}  // namespace

QMX_LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* version) {
    if (version == nullptr || version->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (version->loaderLayerInterfaceVersion > 2) version->loaderLayerInterfaceVersion = 2;
    version->pfnGetInstanceProcAddr = GetInstanceProcAddr;
    version->pfnGetDeviceProcAddr = GetDeviceProcAddr;
    version->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
