// The Vulkan loader from the system folder, and surfaces for the Windows
// start-up window.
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

VkResult platformLoadVulkan() {
    // LoadLibrary's search starts in the program's own folder.
    HMODULE loader = LoadLibraryExW(L"vulkan-1.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (loader == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    const auto getInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
        reinterpret_cast<void*>(GetProcAddress(loader, "vkGetInstanceProcAddr")));
    if (getInstanceProcAddr == nullptr) {
        FreeLibrary(loader);
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    volkInitializeCustom(getInstanceProcAddr);
    return vkCreateInstance != nullptr ? VK_SUCCESS : VK_ERROR_INITIALIZATION_FAILED;
}
