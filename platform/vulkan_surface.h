// The Vulkan loader, and a Vulkan surface from the start-up window's native
// handles.
#pragma once

#include <volk.h>

// The instance extension that makes surfaces for this platform's windows.
extern const char kPlatformSurfaceExtension[];

VkResult platformCreateSurface(VkInstance instance, void* moduleInstance, void* window, VkSurfaceKHR* surface);

// Loads the system's Vulkan loader and hands its vkGetInstanceProcAddr to
// volk. On Windows only the system folder's vulkan-1.dll is taken: one lying
// beside the program (in a Downloads folder, say) is never loaded.
VkResult platformLoadVulkan();
