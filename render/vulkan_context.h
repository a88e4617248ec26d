// The renderer's global records: every Vulkan object of the desktop side,
// and the sub-records the headset side shares. Carved zero-filled from the
// global block, so every handle starts as VK_NULL_HANDLE.
#pragma once

#include <cstdint>

#include "render/vulkan.h"

struct SwapchainImage {
    VkImage image;
    VkImageView view;
};

// An image with its view and the memory that is its own.
struct ImageAllocation {
    VkImage image;
    VkImageView view;
    VkDeviceMemory memory;
};

struct BufferAllocation {
    VkBuffer buffer;
    VkDeviceMemory memory;
};

constexpr uint32_t kDesktopSwapchainImages = 2;
constexpr uint32_t kFramesInFlight = 2;
constexpr uint32_t kDesktopShaderStages = 4;

struct VulkanContext {
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkSurfaceKHR surface;
    VkQueue graphicsQueue;  // queue 0 of graphicsQueueFamily; every submission goes here
    SwapchainImage swapchainImages[kDesktopSwapchainImages];
    VkSwapchainKHR swapchain;
    VkExtent2D swapchainExtent;
    VkSampleCountFlagBits msaaSamples;
    uint32_t graphicsQueueFamily;
    ImageAllocation r_colorBufferMS;
    ImageAllocation r_depthBufferMS;
    VkFormat colorFormat;
    VkFormat depthFormat;
    VkFence frameFences[kFramesInFlight];
    VkSemaphore imageAcquiredSemaphores[kFramesInFlight];
    VkSemaphore renderDoneSemaphores[kFramesInFlight];
    VkCommandPool commandPools[kFramesInFlight];  // [0] also serves one-shot uploads
    VkCommandBuffer commandBuffers[kFramesInFlight];
    VkPipeline pipelines[2];
    VkPipelineShaderStageCreateInfo shaderStages[kDesktopShaderStages];  // each owns its module
    VkPipelineLayout pipelineLayout;
    VkPipelineVertexInputStateCreateInfo vertexInputState;  // shared by desktop and headset pipelines
    VkVertexInputAttributeDescription vertexAttributes[2];  // pointed to by vertexInputState
    VkVertexInputBindingDescription vertexBinding;          // pointed to by vertexInputState
    BufferAllocation uniformBuffers[2];
    VkDescriptorPool descriptorPool;
    VkDescriptorSetLayout descriptorSetLayout;  // also in the headset pipeline layout
    VkDescriptorSet descriptorSets[2];
};
