/*
 * Does the loader-facing work of a Vulkan layer, leaving the choice of intercepted device
 * functions to layerDeviceFunctions. The loader negotiates first and receives two lookup
 * functions, through which it finds this layer's create and destroy calls. Creating an instance or
 * device passes the call down the chain and records the next layer's pointers in a slot;
 * destroying frees the slot again. An intercepting function then gets its onward pointer from
 * nextDeviceFunction, and names not intercepted are resolved by the next layer.
 */
#include "tests/support/vulkan_layer_core.h"

#include <cstring>
#include <mutex>

// The loader looks the negotiation function up by its plain name, which takes C linkage and a
// visible symbol.
#define QMX_LAYER_EXPORT extern "C" __attribute__((visibility("default")))

namespace qmx_test::vulkan_layer {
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
    // The next layer's versions of the functions in layerDeviceFunctions, at the same indices;
    // null where the device does not offer one.
    PFN_vkVoidFunction own[kMaxDeviceFunctions];
};

// Fixed slots rather than a map: nothing on the heap. No test keeps more
// instances or devices alive at once.
constexpr int kSlots = 16;
// Guards both tables below. It is not held while calling into the next layer.
std::mutex g_lock;
// Static storage starts zeroed, and a null key marks a free slot.
InstanceEntry g_instances[kSlots];
DeviceEntry g_devices[kSlots];

// The caller holds g_lock. Searching for a null key yields the first free slot, as remember does.
template <typename Entry>
Entry* find(Entry (&entries)[kSlots], void* key) {
    for (Entry& e : entries) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

// A copy, so that a concurrent destroy cannot clear it under the reader.
template <typename Entry>
bool lookUp(Entry (&entries)[kSlots], const void* handle, Entry& out) {
    // keyOf reads through the handle, so null must be turned away first.
    if (handle == nullptr) return false;
    std::lock_guard<std::mutex> hold(g_lock);
    const Entry* entry = find(entries, keyOf(handle));
    if (entry == nullptr) return false;
    out = *entry;
    return true;
}

template <typename Entry>
void remember(Entry (&entries)[kSlots], const Entry& entry) {
    std::lock_guard<std::mutex> hold(g_lock);
    Entry* slot = find(entries, nullptr);
    if (slot != nullptr) *slot = entry;
}

// Forgets the handle's entry, then destroys it through the next layer.
template <typename Entry, typename Handle>
void forget(Entry (&entries)[kSlots], Handle handle, const VkAllocationCallbacks* allocator) {
    if (handle == VK_NULL_HANDLE) return;
    std::unique_lock<std::mutex> hold(g_lock);
    // The key is read here, before the destroy call ends the life of the memory the handle points
    // to.
    Entry* entry = find(entries, keyOf(handle));
    if (entry == nullptr) return;
    const auto destroy = entry->destroy;
    *entry = {};
    // The slot is cleared before the destroy, since a new object could reuse the key as soon as
    // the old one is gone. Unlocking first lets the next layer take its time, or call back into
    // this one, without blocking on g_lock.
    hold.unlock();
    destroy(handle, allocator);
}

// This layer's link in the chain the loader hangs on a create-info, moved on
// to the next layer's, which it hands back.
template <typename Link, typename Info>
auto takeLink(const Info* info, VkStructureType type) -> decltype(Link::u.pLayerInfo) {
    for (auto* chain = static_cast<const VkBaseInStructure*>(info->pNext); chain != nullptr; chain = chain->pNext) {
        auto* link = reinterpret_cast<Link*>(const_cast<VkBaseInStructure*>(chain));
        // The type is tested first because only a loader structure has the function field. The
        // loader can chain several structures of one type, and only the one marked
        // VK_LAYER_LINK_INFO carries the link.
        if (chain->sType != type || link->function != VK_LAYER_LINK_INFO) continue;
        const auto mine = link->u.pLayerInfo;
        // The next layer does the same search and must find its own link: with links A, B, this
        // layer takes A and leaves B at the head. Without this step it would find A and be sent to
        // itself again.
        link->u.pLayerInfo = mine->pNext;
        return mine;
    }
    return nullptr;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
                                              VkInstance* instance) {
    const auto* link = takeLink<VkLayerInstanceCreateInfo>(info, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    const PFN_vkGetInstanceProcAddr next = link->pfnNextGetInstanceProcAddr;
    // No instance exists yet, so the function is asked for with a null handle.
    auto create = reinterpret_cast<PFN_vkCreateInstance>(next(VK_NULL_HANDLE, "vkCreateInstance"));
    const VkResult result = create(info, allocator, instance);
    // After a failure the handle is not valid, so nothing may be read from it or recorded.
    if (result != VK_SUCCESS) return result;
    remember(g_instances,
             {keyOf(*instance), next, reinterpret_cast<PFN_vkDestroyInstance>(next(*instance, "vkDestroyInstance"))});
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator) {
    forget(g_instances, instance, allocator);
}

DeviceEntry deviceEntry(VkDevice device, PFN_vkGetDeviceProcAddr next) {
    DeviceEntry entry{keyOf(device), next, reinterpret_cast<PFN_vkDestroyDevice>(next(device, "vkDestroyDevice")), {}};
    const DeviceFunctions own = layerDeviceFunctions();
    for (std::size_t i = 0; i < own.count && i < kMaxDeviceFunctions; ++i) {
        // Resolved once per device, so intercepted calls need only a table lookup.
        entry.own[i] = next(device, own.functions[i].name);
    }
    return entry;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
    const auto* link = takeLink<VkLayerDeviceCreateInfo>(info, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    auto create =
        reinterpret_cast<PFN_vkCreateDevice>(link->pfnNextGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateDevice"));
    const VkResult result = create(physical, info, allocator, device);
    if (result != VK_SUCCESS) return result;
    // The entry is built before remember takes the lock, so the next layer's lookups run outside
    // it.
    remember(g_devices, deviceEntry(*device, link->pfnNextGetDeviceProcAddr));
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
    forget(g_devices, device, allocator);
}

// The device functions this layer stands in front of; null for the rest.
// Without an entry (asked through the instance) all are offered.
PFN_vkVoidFunction ownDeviceFunction(const char* name, const DeviceEntry* entry) {
    // Intercepted for whichever layer is built on this, because the device's slot is freed there.
    if (std::strcmp(name, "vkDestroyDevice") == 0) return reinterpret_cast<PFN_vkVoidFunction>(DestroyDevice);
    const DeviceFunctions own = layerDeviceFunctions();
    for (std::size_t i = 0; i < own.count && i < kMaxDeviceFunctions; ++i) {
        if (std::strcmp(name, own.functions[i].name) != 0) continue;
        // A function the device lacks, such as one of an extension not enabled, must not appear
        // available just because this layer implements it. The caller then asks the next layer.
        return entry == nullptr || entry->own[i] != nullptr ? own.functions[i].own : nullptr;
    }
    return nullptr;
}

// Declared ahead because the table below holds their addresses while their bodies use that table.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name);

PFN_vkVoidFunction ownInstanceFunction(const char* name) {
    static const DeviceFunction kOwn[] = {
        {"vkGetInstanceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(GetInstanceProcAddr)},
        {"vkGetDeviceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(GetDeviceProcAddr)},
        {"vkCreateInstance", reinterpret_cast<PFN_vkVoidFunction>(CreateInstance)},
        {"vkDestroyInstance", reinterpret_cast<PFN_vkVoidFunction>(DestroyInstance)},
        {"vkCreateDevice", reinterpret_cast<PFN_vkVoidFunction>(CreateDevice)},
    };
    for (const DeviceFunction& f : kOwn) {
        if (std::strcmp(name, f.name) == 0) return f.own;
    }
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name) {
    // Comes before the null check because vkCreateInstance is asked for without an instance.
    if (PFN_vkVoidFunction own = ownInstanceFunction(name)) return own;
    if (instance == VK_NULL_HANDLE) return nullptr;
    // No device is known here, so the null entry skips the availability test.
    if (PFN_vkVoidFunction own = ownDeviceFunction(name, nullptr)) return own;
    InstanceEntry entry{};
    return lookUp(g_instances, instance, entry) ? entry.next(instance, name) : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name) {
    // Returning this layer's own version keeps later lookups passing through it; the next layer's
    // would bypass the intercepted functions.
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(GetDeviceProcAddr);
    DeviceEntry entry{};
    if (!lookUp(g_devices, device, entry)) return nullptr;
    if (PFN_vkVoidFunction own = ownDeviceFunction(name, &entry)) return own;
    return entry.next(device, name);
}

}  // namespace

// The handle may be a queue or command buffer as well as a device, since all of them lead to the
// device's key. The index is the position in layerDeviceFunctions. An unknown handle or an index
// out of range gives null.
PFN_vkVoidFunction nextDeviceFunction(const void* handle, std::size_t index) {
    DeviceEntry entry{};
    if (index >= kMaxDeviceFunctions || !lookUp(g_devices, handle, entry)) return nullptr;
    return entry.own[index];
}

}  // namespace qmx_test::vulkan_layer

QMX_LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* version) {
    if (version == nullptr || version->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Settles on the lower of both sides' versions: an offer of 7 becomes 2, while 1 stays 1.
    if (version->loaderLayerInterfaceVersion > 2) version->loaderLayerInterfaceVersion = 2;
    version->pfnGetInstanceProcAddr = qmx_test::vulkan_layer::GetInstanceProcAddr;
    version->pfnGetDeviceProcAddr = qmx_test::vulkan_layer::GetDeviceProcAddr;
    // Null says that this layer has no lookup of its own for physical-device functions.
    version->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
