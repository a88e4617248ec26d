// What every Vulkan layer of the tests shares: the instance and device
// registry keyed by the loader's dispatch pointer, the walk down the loader's
// link chain when an instance or device is made, vkGet*ProcAddr and the
// loader's negotiation. A layer supplies only the device functions it stands
// in front of, one X-macro list:
//
//   #define MY_CALLS(X) X(QueueSubmit) X(MapMemory)
//   enum : std::size_t { MY_CALLS(QMX_LAYER_INDEX) };
//   VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(...) {
//       ... return QMX_LAYER_NEXT(QueueSubmit, queue)(queue, ...); }
//   qmx_test::vulkan_layer::DeviceFunctions qmx_test::vulkan_layer::layerDeviceFunctions() {
//       static const DeviceFunction kOwn[] = {MY_CALLS(QMX_LAYER_ENTRY)};
//       return {kOwn, std::size(kOwn)};
//   }
//
// Nothing here lives on the heap, so a leak check of the process sees
// nothing of a layer.
#pragma once

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <cstddef>

namespace qmx_test::vulkan_layer {

// A device function a layer stands in front of: its Vulkan name and the
// layer's own version of it.
struct DeviceFunction {
    const char* name;
    PFN_vkVoidFunction own;
};

struct DeviceFunctions {
    const DeviceFunction* functions;
    std::size_t count;
};

// The registry keeps the next layer's version of each of these per device.
constexpr std::size_t kMaxDeviceFunctions = 8;

// Defined by each layer: its device functions. When a device is made the
// next layer is asked for each of them, and each is offered only where the
// device has it.
DeviceFunctions layerDeviceFunctions();

// The next layer's version of the layer's `index`-th device function, for
// the device that `handle` (a device, queue or command buffer) belongs to.
PFN_vkVoidFunction nextDeviceFunction(const void* handle, std::size_t index);

}  // namespace qmx_test::vulkan_layer

// X(name) helpers for a layer's list; names without the "vk" prefix.
#define QMX_LAYER_INDEX(name) k##name,
#define QMX_LAYER_ENTRY(name) {"vk" #name, reinterpret_cast<PFN_vkVoidFunction>(&name)},
#define QMX_LAYER_NEXT(name, handle) \
    reinterpret_cast<PFN_vk##name>(::qmx_test::vulkan_layer::nextDeviceFunction(handle, k##name))
