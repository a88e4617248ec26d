// The system's Vulkan loader, for the Vulkan instances an application hands
// simxr without its own entry point (XR_KHR_vulkan_enable gives none).
#pragma once

#include <vulkan/vulkan.h>

namespace simxr {

struct SystemVulkan {
    PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;
    // The loader's own export, which dispatches through the physical device.
    PFN_vkCreateDevice createDevice = nullptr;
};

// Loaded on first use and kept; null members where the system has none. On
// Windows it comes from the system folder only, as the program takes it: a
// vulkan-1.dll beside the application (a Downloads folder may hold one) is
// never loaded.
const SystemVulkan& systemVulkan();

}  // namespace simxr
