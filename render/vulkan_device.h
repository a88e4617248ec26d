// The Vulkan instance, the physical and logical device and the one queue,
// chosen together with the OpenXR runtime's requirements.
#pragma once

#include "render/vulkan_context.h"

// Fills VulkanContext.instance; stays null when Vulkan cannot be had.
void createVulkanInstance();
// Fills the physical device, device, queue family and queue, and the memory
// properties. Does nothing without an instance.
void createVulkanDevice();
