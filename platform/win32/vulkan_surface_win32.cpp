// Vulkan surfaces for the Windows start-up window.
#include <windows.h>

#include "platform/vulkan_surface.h"

#include <vulkan/vulkan_win32.h>

const char kPlatformSurfaceExtension[] = VK_KHR_WIN32_SURFACE_EXTENSION_NAME;

VkResult platformCreateSurface(VkInstance instance, void* moduleInstance, void* window, VkSurfaceKHR* surface) {
    // Not among volk's functions unless it is built for Win32; the instance has it.
    const auto create =
        reinterpret_cast<PFN_vkCreateWin32SurfaceKHR>(vkGetInstanceProcAddr(instance, "vkCreateWin32SurfaceKHR"));
    if (create == nullptr) return VK_ERROR_EXTENSION_NOT_PRESENT;
    const VkWin32SurfaceCreateInfoKHR info = {
        .sType = VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR,
        .pNext = nullptr,
        .flags = 0,
        .hinstance = static_cast<HINSTANCE>(moduleInstance),
        .hwnd = static_cast<HWND>(window),
    };
    return create(instance, &info, nullptr, surface);
}
