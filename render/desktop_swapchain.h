// The start-up window's surface, the desktop swapchain with its views and
// multisampled images, and the desktop frame synchronisation objects.
#pragma once

#include "render/vulkan_context.h"

constexpr VkFormat kDesktopColorFormat = VK_FORMAT_B8G8R8A8_SRGB;
constexpr VkColorSpaceKHR kDesktopColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
constexpr VkFormat kDesktopDepthFormat = VK_FORMAT_D16_UNORM;
constexpr VkSampleCountFlagBits kDesktopSamples = VK_SAMPLE_COUNT_4_BIT;
constexpr VkPresentModeKHR kDesktopPresentMode = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
// Used only when the surface leaves the size to the program.
constexpr VkExtent2D kDefaultDesktopExtent = {1280, 720};

// The surface for the start-up window, then the swapchain. Without a window
// (no display) or a surface, the desktop formats are still set, so that the
// desktop pipelines can be built.
void createSurface();
void createDesktopSwapchain();
// Replaces the swapchain, its views and the multisampled images by ones of
// the surface's current size.
void recreateDesktopSwapchain();
void createFrameSync();

// The decisions, apart from the calls that feed them.
VkExtent2D chooseSwapchainExtent(const VkSurfaceCapabilitiesKHR& capabilities);
VkSurfaceTransformFlagBitsKHR choosePreTransform(const VkSurfaceCapabilitiesKHR& capabilities);
VkCompositeAlphaFlagBitsKHR chooseCompositeAlpha(VkCompositeAlphaFlagsKHR supported);
VkImageUsageFlags chooseSwapchainUsage(VkImageUsageFlags supported);
// The wanted format with its colour space when offered (true); otherwise the
// first offered entry (false). With nothing offered `chosen` is untouched.
bool chooseSurfaceFormat(const VkSurfaceFormatKHR* offered, uint32_t count, VkSurfaceFormatKHR* chosen);
// FIFO relaxed when offered (true), otherwise FIFO, which every surface has.
bool choosePresentMode(const VkPresentModeKHR* offered, uint32_t count, VkPresentModeKHR* chosen);
