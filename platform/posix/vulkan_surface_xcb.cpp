// The Vulkan loader, and surfaces for the X11 start-up window.
#include <xcb/xcb.h>

#include "platform/vulkan_surface.h"

#include <vulkan/vulkan_xcb.h>

const char kPlatformSurfaceExtension[] = VK_KHR_XCB_SURFACE_EXTENSION_NAME;

VkResult platformCreateSurface(VkInstance instance, void* moduleInstance, void* window, VkSurfaceKHR* surface) {
    // Not among volk's functions unless it is built for XCB; the instance has it.
    const auto create =
        reinterpret_cast<PFN_vkCreateXcbSurfaceKHR>(vkGetInstanceProcAddr(instance, "vkCreateXcbSurfaceKHR"));
    if (create == nullptr) return VK_ERROR_EXTENSION_NOT_PRESENT;
    const VkXcbSurfaceCreateInfoKHR info = {
        .sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR,
        .pNext = nullptr,
        .flags = 0,
        .connection = static_cast<xcb_connection_t*>(moduleInstance),
        .window = static_cast<xcb_window_t>(reinterpret_cast<uintptr_t>(window)),
    };
    return create(instance, &info, nullptr, surface);
}

VkResult platformLoadVulkan() { return volkInitialize(); }
