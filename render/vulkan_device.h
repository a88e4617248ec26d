// The Vulkan instance, the physical and logical device and the one queue,
// chosen together with the OpenXR runtime's requirements. Those arrive as
// arguments, as the runtime answered them: its extension names (null when no
// runtime was asked) and the GPU it names.
#pragma once

#include "core/memory.h"
#include "render/vulkan_context.h"

// Fills VulkanContext.instance, with the surface extensions and the
// runtime's; stays null when Vulkan cannot be had.
void createVulkanInstance(FixedArray<const char*>* runtimeExtensions);
// Fills the physical device, device, queue family and queue, and the memory
// properties. `runtimeDevice` is the GPU the runtime named (null when it named
// none): used when it is among the enumerated devices, else the first one is.
// Does nothing without an instance.
void createVulkanDevice(VkPhysicalDevice runtimeDevice, FixedArray<const char*>* runtimeExtensions);
