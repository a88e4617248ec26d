/*
 * Picks memory types and uses them to back images and host-written buffers, and makes command
 * pools, all on the device in `g_app.vulkanContext`. Memory requests go through searchMemoryTypes
 * over `g_app.memoryProperties`, so both globals must be filled in first. A caller fills an
 * allocation record here, uses its handles, and hands the record back to the matching destroy
 * function. A failed creation or allocation is stored as a null handle, which later steps and the
 * destroy functions can recognise.
 */
#include "render/memory.h"

#include "core/console.h"
#include "core/fatal_error.h"
#include "core/memory.h"
#include "platform/platform.h"

namespace {

VulkanContext& context() { return *g_app.vulkanContext; }

}  // namespace

bool searchMemoryTypes(const VkPhysicalDeviceMemoryProperties& properties, uint32_t typeBits,
                       VkMemoryPropertyFlags wanted, uint32_t* index) {
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        // The mask is shifted once per round, so its lowest bit stands for type `i`: with 0b0110,
        // type 0 is skipped and types 1 and 2 are tested. Comparing with `wanted` demands all the
        // flags; a nonzero test would accept a type that has just one of them.
        if ((typeBits & 1u) != 0 && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            *index = i;
            return true;
        }
        typeBits >>= 1;
    }
    return false;
}

uint32_t findMemoryType(uint32_t typeBits, VkMemoryPropertyFlags wanted) {
    uint32_t index = 0;
    if (!searchMemoryTypes(*g_app.memoryProperties, typeBits, wanted, &index)) {
        openConsole().write("\nCannot find memory type suitable for the request. SEGFAULT'ing");
        platformExit(kNoMemoryTypeExitCode);
    }
    return index;
}

VkResult allocateHostWrittenMemory(const VkMemoryRequirements& requirements, VkDeviceMemory* memory) {
    const VkDevice device = context().device;
    const VkPhysicalDeviceMemoryProperties& properties = *g_app.memoryProperties;
    VkMemoryAllocateInfo info = {
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .pNext = nullptr,
        .allocationSize = requirements.size,
        .memoryTypeIndex = 0,
    };
    ConsoleStream console = openConsole();
    if (searchMemoryTypes(properties, requirements.memoryTypeBits, kHostVisibleDeviceMemory, &info.memoryTypeIndex)) {
        const VkResult result = vkAllocateMemory(device, &info, nullptr, memory);
        if (result == VK_SUCCESS) return result;
        // Trying the type that failed again would fail again.
        const uint32_t otherTypes = requirements.memoryTypeBits & ~(1u << info.memoryTypeIndex);
        // Clearing the failed type keeps the others: if type 1 failed, 0b1011 becomes 0b1001. With
        // no other host-visible type the first error goes back to the caller; findMemoryType would
        // end the process here instead.
        if (!searchMemoryTypes(properties, otherTypes, kHostVisibleMemory, &info.memoryTypeIndex)) return result;
        console.write("\nDevice-local host-visible memory is full: a buffer of ");
    } else {
        // The mask needs no bit cleared here, because no allocation has been tried yet.
        info.memoryTypeIndex = findMemoryType(requirements.memoryTypeBits, kHostVisibleMemory);
        console.write("\nNo device-local host-visible memory: a buffer of ");
    }
    console.writeNumber(static_cast<double>(requirements.size)).write(" bytes in host memory");
    // `info` differs from a first attempt only in its type index. The console line above is
    // written before this outcome is known, so it does not prove that the fallback worked.
    return vkAllocateMemory(device, &info, nullptr, memory);
}

MemoryNeeds getImageMemoryNeeds(VkImage image) {
    const VkImageMemoryRequirementsInfo2 info = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2,
        .pNext = nullptr,
        .image = image,
    };
    // Chained into `requirements` below, so the driver fills in both with one call.
    VkMemoryDedicatedRequirements dedicated = {
        .sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS,
        .pNext = nullptr,
    };
    VkMemoryRequirements2 requirements = {
        .sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2,
        .pNext = &dedicated,
    };
    vkGetImageMemoryRequirements2(context().device, &info, &requirements);
    // Vulkan also sets the preference flag when it requires a dedicated allocation, so this one
    // flag covers both cases.
    return MemoryNeeds{
        .size = requirements.memoryRequirements.size,
        .memoryTypeBits = requirements.memoryRequirements.memoryTypeBits,
        .dedicated = dedicated.prefersDedicatedAllocation != VK_FALSE,
    };
}

// Gives an existing image device-local memory and binds it; the image itself stays with the caller
// even on failure. A null image, as left by a failed creation, is skipped. Callers tell success by
// a non-null `allocation->memory`.
void allocateImageMemory(VkImage image, ImageAllocation* allocation) {
    if (image == VK_NULL_HANDLE) return;
    const VkDevice device = context().device;
    const MemoryNeeds needs = getImageMemoryNeeds(image);
    const VkMemoryDedicatedAllocateInfo dedicated = {
        .sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
        .pNext = nullptr,
        .image = image,
        .buffer = VK_NULL_HANDLE,
    };
    // Memory allocated with the dedicated record may hold nothing but the named image, which suits
    // the bind at offset 0 below.
    const VkMemoryAllocateInfo info = {
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .pNext = needs.dedicated ? &dedicated : nullptr,
        .allocationSize = needs.size,
        .memoryTypeIndex = findMemoryType(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT),
    };
    if (vkAllocateMemory(device, &info, nullptr, &allocation->memory) != VK_SUCCESS) {
        allocation->memory = VK_NULL_HANDLE;
        showFatalErrorBox(u"Cannot allocate memory.");
        return;
    }
    if (vkBindImageMemory(device, image, allocation->memory, 0) != VK_SUCCESS) {
        showFatalErrorBox(u"vkBindImageMemory.");
        // An image without bound memory may not get a view: callers see none.
        vkFreeMemory(device, allocation->memory, nullptr);
        allocation->memory = VK_NULL_HANDLE;
    }
}

// The one buffer can serve as uniform, index or vertex data. If its memory cannot be had, the
// record keeps the buffer with null memory, and destroyBufferAllocation still releases it.
void createHostVisibleBuffer(uint64_t size, BufferAllocation* allocation) {
    const VkDevice device = context().device;
    if (device == VK_NULL_HANDLE) return;
    const VkBufferCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .size = size,
        .usage =
            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
    };
    if (vkCreateBuffer(device, &info, nullptr, &allocation->buffer) != VK_SUCCESS) {
        allocation->buffer = VK_NULL_HANDLE;
        openConsole().write("\nFailed vkCreateBuffer.");
        return;
    }
    VkMemoryRequirements requirements;
    // The driver may round the size up and rule out memory types, so the allocation follows these
    // figures and not `size`.
    vkGetBufferMemoryRequirements(device, allocation->buffer, &requirements);
    if (allocateHostWrittenMemory(requirements, &allocation->memory) != VK_SUCCESS) {
        allocation->memory = VK_NULL_HANDLE;
        openConsole().write("\nFailed vkAllocateMemory.");
        return;
    }
    if (vkBindBufferMemory(device, allocation->buffer, allocation->memory, 0) != VK_SUCCESS) {
        openConsole().write("\nFailed vkBindBufferMemory.");
    }
}

// Frees in reverse order of creation: the view refers to the image, and the image to the memory.
// The GPU must have finished with all three.
void destroyImageAllocation(VkDevice device, ImageAllocation* allocation) {
    vkDestroyImageView(device, allocation->view, nullptr);
    vkDestroyImage(device, allocation->image, nullptr);
    vkFreeMemory(device, allocation->memory, nullptr);
    *allocation = {};
}

void destroyBufferAllocation(VkDevice device, BufferAllocation* allocation) {
    vkDestroyBuffer(device, allocation->buffer, nullptr);
    vkFreeMemory(device, allocation->memory, nullptr);
    *allocation = {};
}

// With flags 0 a command buffer cannot be reset by itself, only together with its whole pool. A
// pool for each buffer therefore lets one be recorded again while another is still in use.
void createCommandPoolsWithBuffers(VkCommandPool* pools, VkCommandBuffer* buffers, uint32_t count) {
    VulkanContext& vk = context();
    for (uint32_t i = 0; i < count; ++i) {
        const VkCommandPoolCreateInfo info = {
            .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
            .pNext = nullptr,
            .flags = 0,
            .queueFamilyIndex = vk.graphicsQueueFamily,
        };
        if (vkCreateCommandPool(vk.device, &info, nullptr, &pools[i]) != VK_SUCCESS) {
            pools[i] = VK_NULL_HANDLE;
            showFatalErrorBox(u"vkCreateCommandPool");
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The matching entry of `buffers` is not written in this case and keeps the value the
        // caller gave it.
        if (pools[i] == VK_NULL_HANDLE) continue;
        const VkCommandBufferAllocateInfo info = {
            .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
            .pNext = nullptr,
            .commandPool = pools[i],
            .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
            .commandBufferCount = 1,
        };
        if (vkAllocateCommandBuffers(vk.device, &info, &buffers[i]) != VK_SUCCESS) {
            buffers[i] = VK_NULL_HANDLE;
            showFatalErrorBox(u"vkAllocateCommandBuffers");
        }
    }
}
