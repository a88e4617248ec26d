// Device memory, buffers and images: the memory-type search, image memory
// with the dedicated-allocation preference, host-visible buffers, and command
// pools with a buffer each.
#pragma once

#include <cstdint>

#include "render/vulkan_context.h"

struct MemoryNeeds {
    uint64_t size;
    uint32_t memoryTypeBits;
    bool dedicated;  // the driver prefers a dedicated allocation
};

// Uniform, upload and staging buffers are written in place by the host:
// best from memory the GPU reads at full speed, else from host memory that
// needs no flush either. A discrete GPU without resizable BAR has about
// 256 MiB of the first kind, and some drivers none.
constexpr VkMemoryPropertyFlags kHostVisibleMemory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kHostVisibleDeviceMemory = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | kHostVisibleMemory;

// The exit code when no memory type fits: a start-up failure like the others.
constexpr int kNoMemoryTypeExitCode = 1;

// The search itself: the first type in index order that is in `typeBits` and
// has every wanted flag. False when there is none.
bool searchMemoryTypes(const VkPhysicalDeviceMemoryProperties& properties, uint32_t typeBits,
                       VkMemoryPropertyFlags wanted, uint32_t* index);

// The first memory type of the device in use that is in `typeBits` and has
// every wanted flag. Without one the process ends with its message.
uint32_t findMemoryType(uint32_t typeBits, VkMemoryPropertyFlags wanted);
// Memory for a buffer the host writes, from the first type that is
// kHostVisibleDeviceMemory; when there is none, or its allocation fails, from
// the first other kHostVisibleMemory type, with one console line. Without a
// host-visible type at all the process ends as findMemoryType ends it. The
// result is the last vkAllocateMemory's.
VkResult allocateHostWrittenMemory(const VkMemoryRequirements& requirements, VkDeviceMemory* memory);
MemoryNeeds getImageMemoryNeeds(VkImage image);
void allocateImageMemory(VkImage image, ImageAllocation* allocation);
void createHostVisibleBuffer(uint64_t size, BufferAllocation* allocation);

// Destroy what the record holds (null handles are skipped) and clear it.
void destroyImageAllocation(VkDevice device, ImageAllocation* allocation);
void destroyBufferAllocation(VkDevice device, BufferAllocation* allocation);

// `count` command pools (flags 0, the graphics queue family), then one
// primary command buffer from each; a pool that failed gets no buffer.
void createCommandPoolsWithBuffers(VkCommandPool* pools, VkCommandBuffer* buffers, uint32_t count);
