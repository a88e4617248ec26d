// A Vulkan surface from the start-up window's native handles.
#pragma once

#include <volk.h>

// The instance extension that makes surfaces for this platform's windows.
extern const char kPlatformSurfaceExtension[];

VkResult platformCreateSurface(VkInstance instance, void* moduleInstance, void* window, VkSurfaceKHR* surface);
