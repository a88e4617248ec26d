/*
 * Uploads pixel images into sampled textures and sets up the desktop's first texture, uniform
 * buffers and descriptor sets. An upload grows the shared staging buffer if needed, creates the
 * image, copies the pixels through the staging buffer on the graphics queue, and then adds a view
 * and a sampler. Because each copy waits for the queue, one staging buffer serves all uploads in
 * turn. Command pool 0 and the descriptor set layout must exist beforehand. Slots below
 * `textureCount` are the ones that destroyTextures releases.
 */
#include "render/textures.h"

#include <cstring>

#include "core/console.h"
#include "core/fatal_error.h"
#include "core/memory.h"
#include "render/memory.h"

namespace {

constexpr uint32_t kRowAlignment = 32;
constexpr uint32_t kBytesPerPixel = 4;
constexpr uint8_t kOpaqueBlack[kBytesPerPixel] = {0, 0, 0, 255};
constexpr float kMaxAnisotropy = 16.0f;

VulkanContext& context() { return *g_app.vulkanContext; }

// Textures here have a single mip level and layer, so this range covers the whole image for
// barriers and views alike.
constexpr VkImageSubresourceRange kColourLevel0 = {
    .aspectMask = VK_IMAGE_ASPECT_COLOR_BIT,
    .baseMipLevel = 0,
    .levelCount = 1,
    .baseArrayLayer = 0,
    .layerCount = 1,
};

// Records a barrier that orders the two stages, makes the earlier writes visible to the later
// access, and changes the layout. `from` must be the image's actual layout at that point, or
// undefined if its contents may be lost.
void recordLayoutChange(VkCommandBuffer commands, VkImage image, VkAccessFlags fromAccess, VkAccessFlags toAccess,
                        VkImageLayout from, VkImageLayout to, VkPipelineStageFlags fromStage,
                        VkPipelineStageFlags toStage) {
    const VkImageMemoryBarrier barrier = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
        .pNext = nullptr,
        .srcAccessMask = fromAccess,
        .dstAccessMask = toAccess,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = kColourLevel0,
    };
    vkCmdPipelineBarrier(commands, fromStage, toStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void copyIntoStaging(const TextureTable& table, const PixelImage& image, uint32_t bytes) {
    const VkDevice device = context().device;
    void* mapped = nullptr;
    if (vkMapMemory(device, table.stagingBuffer.memory, 0, table.stagingSize, 0, &mapped) != VK_SUCCESS) return;
    // Reads `bytes` from `image.pixels`, so the caller's pixel store must be at least that large.
    std::memcpy(mapped, image.pixels, bytes);
    // No flush is needed before this: allocateHostWrittenMemory picks only host-coherent types,
    // whose writes reach the device without one.
    vkUnmapMemory(device, table.stagingBuffer.memory);
}

// Makes the image and its memory but puts no pixels in it. On false the slot may still hold an
// image without memory, which destroyTextures releases if the slot is counted.
bool createTextureImage(TextureSlot* slot, const PixelImage& image) {
    const VkDevice device = context().device;
    const VkImageCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = kTextureFormat,
        .extent = {image.width, image.height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    if (vkCreateImage(device, &info, nullptr, &slot->image) != VK_SUCCESS) {
        slot->image = VK_NULL_HANDLE;
        openConsole().write("\nFailed to vkCreateImage");
        return false;
    }
    const MemoryNeeds needs = getImageMemoryNeeds(slot->image);
    const VkMemoryAllocateInfo allocate = {
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .pNext = nullptr,
        .allocationSize = needs.size,
        .memoryTypeIndex = findMemoryType(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT),
    };
    if (vkAllocateMemory(device, &allocate, nullptr, &slot->memory) != VK_SUCCESS) {
        slot->memory = VK_NULL_HANDLE;
        openConsole().write("\nFailed to vkAllocateMemory");
        return false;
    }
    vkBindImageMemory(device, slot->image, slot->memory, 0);
    return true;
}

// Staging buffer to image, leaving it ready for the fragment stage; waits
// for the queue so that the staging buffer is free again on return.
void submitTextureCopy(const TextureTable& table, VkImage image, const PixelImage& picture) {
    VulkanContext& vk = context();
    // Without a pool or a staging buffer there is nothing to record into or copy from, so the
    // image keeps its undefined contents.
    if (vk.commandPools[0] == VK_NULL_HANDLE || table.stagingBuffer.buffer == VK_NULL_HANDLE) return;
    const VkCommandBufferAllocateInfo allocate = {
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .pNext = nullptr,
        .commandPool = vk.commandPools[0],
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = 1,
    };
    VkCommandBuffer commands = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(vk.device, &allocate, &commands) != VK_SUCCESS) return;
    const VkCommandBufferBeginInfo begin = {
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .pNext = nullptr,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
        .pInheritanceInfo = nullptr,
    };
    vkBeginCommandBuffer(commands, &begin);
    // The old contents are not needed, so the undefined layout lets the driver discard them, and
    // there is no earlier access to wait for. The copy below requires the transfer layout.
    recordLayoutChange(commands, image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT);
    // A row length and image height of zero mean tightly packed rows, as fillPixelImage writes
    // them.
    const VkBufferImageCopy region = {
        .bufferOffset = 0,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource = {.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT,
                             .mipLevel = 0,
                             .baseArrayLayer = 0,
                             .layerCount = 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {picture.width, picture.height, 1},
    };
    vkCmdCopyBufferToImage(commands, table.stagingBuffer.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    // Makes the copied pixels visible to fragment shaders and moves the image to the layout for
    // sampling. Without it a draw could read the texels before the copy has finished.
    recordLayoutChange(commands, image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    vkEndCommandBuffer(commands);
    const VkSubmitInfo submit = {
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
        .pNext = nullptr,
        .waitSemaphoreCount = 0,
        .pWaitSemaphores = nullptr,
        .pWaitDstStageMask = nullptr,
        .commandBufferCount = 1,
        .pCommandBuffers = &commands,
        .signalSemaphoreCount = 0,
        .pSignalSemaphores = nullptr,
    };
    vkQueueSubmit(vk.graphicsQueue, 1, &submit, VK_NULL_HANDLE);
    // Waits for everything on this queue, not just the copy, so an upload in the middle of a frame
    // would stall rendering. The wait is also what allows the command buffer to be freed on the
    // next line.
    vkQueueWaitIdle(vk.graphicsQueue);
    vkFreeCommandBuffers(vk.device, vk.commandPools[0], 1, &commands);
}

// Needs the slot's image to exist with memory bound, as a view may not be made otherwise. View and
// sampler fail separately, and each leaves its own null handle.
void createTextureViewAndSampler(TextureSlot* slot) {
    const VkDevice device = context().device;
    const VkImageViewCreateInfo view = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .image = slot->image,
        .viewType = VK_IMAGE_VIEW_TYPE_2D,
        .format = kTextureFormat,
        .components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY},
        .subresourceRange = kColourLevel0,
    };
    if (vkCreateImageView(device, &view, nullptr, &slot->view) != VK_SUCCESS) {
        slot->view = VK_NULL_HANDLE;
        showFatalErrorBox(u"vkCreateImageView");
    }
    // Coordinates outside 0 to 1 repeat the edge texel. With one mip level and a maximum level of
    // 0, the mipmap mode has no effect. Anisotropy has to be enabled as a device feature, and the
    // device's limit must reach `kMaxAnisotropy`.
    const VkSamplerCreateInfo sampler = {
        .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .magFilter = VK_FILTER_LINEAR,
        .minFilter = VK_FILTER_LINEAR,
        .mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR,
        .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .mipLodBias = 0.0f,
        .anisotropyEnable = VK_TRUE,
        .maxAnisotropy = kMaxAnisotropy,
        .compareEnable = VK_FALSE,
        .compareOp = VK_COMPARE_OP_ALWAYS,
        .minLod = 0.0f,
        .maxLod = 0.0f,
        .borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK,
        .unnormalizedCoordinates = VK_FALSE,
    };
    if (vkCreateSampler(device, &sampler, nullptr, &slot->sampler) != VK_SUCCESS) {
        slot->sampler = VK_NULL_HANDLE;
        showFatalErrorBox(u"vkCreateSampler");
    }
}

// Allocates the sets but does not point them at a buffer or texture. They belong to the pool,
// whose flags do not allow freeing a single set, so they last until the pool is destroyed.
void createDescriptorPoolAndSets() {
    VulkanContext& vk = context();
    // One uniform buffer and one sampler for each of the two sets.
    const VkDescriptorPoolSize sizes[] = {
        {.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, .descriptorCount = kDescriptorSets},
        {.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, .descriptorCount = kDescriptorSets},
    };
    const VkDescriptorPoolCreateInfo pool = {
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .maxSets = kDescriptorSets,
        .poolSizeCount = 2,
        .pPoolSizes = sizes,
    };
    if (vkCreateDescriptorPool(vk.device, &pool, nullptr, &vk.descriptorPool) != VK_SUCCESS) {
        vk.descriptorPool = VK_NULL_HANDLE;
    }
    // Two entries are written out, one for each set. If `kDescriptorSets` grew, the added entries
    // would be null, so this list has to grow with it.
    const VkDescriptorSetLayout layouts[kDescriptorSets] = {vk.descriptorSetLayout, vk.descriptorSetLayout};
    const VkDescriptorSetAllocateInfo allocate = {
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
        .pNext = nullptr,
        .descriptorPool = vk.descriptorPool,
        .descriptorSetCount = kDescriptorSets,
        .pSetLayouts = layouts,
    };
    // The null tests short-circuit the allocation, so a failed pool or set layout ends in the same
    // branch as a failed allocation, with all sets null.
    if (vk.descriptorPool == VK_NULL_HANDLE || vk.descriptorSetLayout == VK_NULL_HANDLE ||
        vkAllocateDescriptorSets(vk.device, &allocate, vk.descriptorSets) != VK_SUCCESS) {
        for (VkDescriptorSet& set : vk.descriptorSets) set = VK_NULL_HANDLE;
        openConsole().write("\nFailed to vkAllocateDescriptorSets");
    }
}

}  // namespace

uint32_t PixelImage::byteSize() const {
    uint32_t row = width * kBytesPerPixel;
    // Rounds the row up to the next multiple of 32 bytes: a width of 10 gives 40 bytes and becomes
    // 64, while a width of 8 gives exactly 32 and stays.
    if (row % kRowAlignment != 0) row += kRowAlignment - row % kRowAlignment;
    return height * row;
}

// Fills `store` with one colour and makes the image refer to it without taking ownership. `rgba`
// must have four bytes and `store` room for width * height * 4, and `store` must outlive the use
// of the image.
void fillPixelImage(PixelImage* image, uint32_t width, uint32_t height, const uint8_t* rgba, uint8_t* store) {
    image->width = width;
    image->height = height;
    image->pixels = store;
    uint32_t word;
    // Copying whole pixels with memcpy keeps the byte order of `rgba` on any host and asks no
    // alignment of `store`.
    std::memcpy(&word, rgba, sizeof(word));
    // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits.
    const uint64_t count = uint64_t{width} * height;
    for (uint64_t i = 0; i < count; ++i) std::memcpy(store + i * sizeof(word), &word, sizeof(word));
}

// Replaces the staging buffer without checking whether the old one would do; uploadTexture decides
// that. `stagingSize` is the mark of a usable buffer: it is zero from the moment the old one goes
// until the new one has memory, so each failure leaves it at zero.
void TextureTable::ensureStagingBuffer(uint64_t size) {
    const VkDevice device = context().device;
    if (stagingSize != 0) {
        // The old buffer can go at once, because submitTextureCopy waits for the queue before it
        // returns.
        destroyBufferAllocation(device, &stagingBuffer);
        stagingSize = 0;
    }
    const VkBufferCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .size = size,
        .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
    };
    if (vkCreateBuffer(device, &info, nullptr, &stagingBuffer.buffer) != VK_SUCCESS) {
        stagingBuffer.buffer = VK_NULL_HANDLE;
        return;
    }
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, stagingBuffer.buffer, &requirements);
    // Without memory the buffer is of no use; it goes again at once.
    if (allocateHostWrittenMemory(requirements, &stagingBuffer.memory) != VK_SUCCESS) {
        vkDestroyBuffer(device, stagingBuffer.buffer, nullptr);
        stagingBuffer = {};
        return;
    }
    vkBindBufferMemory(device, stagingBuffer.buffer, stagingBuffer.memory, 0);
    // The driver may need more than was asked, and the whole allocation is recorded, so a slightly
    // larger picture later may fit without a new buffer.
    stagingSize = static_cast<uint32_t>(requirements.size);
}

// The slot must be unused, since its old handles are overwritten without being destroyed. The
// pixels are needed only during the call. `textureCount` is left to the caller.
void TextureTable::uploadTexture(uint32_t slot, const PixelImage& image) {
    const uint32_t bytes = image.byteSize();
    // The buffer only grows: after a large picture, smaller ones reuse it.
    if (stagingSize < bytes) ensureStagingBuffer(bytes);
    TextureSlot* target = &slots[slot];
    if (!createTextureImage(target, image)) return;
    // A staging buffer that could not be had leaves the texture's contents
    // undefined, but the texture itself is still made.
    if (stagingSize >= bytes) {
        copyIntoStaging(*this, image, bytes);
        submitTextureCopy(*this, target->image, image);
    }
    createTextureViewAndSampler(target);
}

// The GPU must be idle, which destroyRenderer sees to first. Slots that were only partly filled
// are covered too, since Vulkan ignores their null handles. The count and the slots are not reset.
void TextureTable::destroyTextures() {
    const VkDevice device = context().device;
    if (stagingSize != 0) destroyBufferAllocation(device, &stagingBuffer);
    for (uint32_t i = 0; i < textureCount; ++i) {
        vkDestroySampler(device, slots[i].sampler, nullptr);
        vkDestroyImageView(device, slots[i].view, nullptr);
        vkDestroyImage(device, slots[i].image, nullptr);
        vkFreeMemory(device, slots[i].memory, nullptr);
    }
}

void createDesktopResources() {
    VulkanContext& vk = context();
    if (vk.device == VK_NULL_HANDLE) return;
    TextureTable& textures = *g_app.textureTable;

    ShortBlock store;
    store.take(kPlaceholderTextureSize * kPlaceholderTextureSize * 4);
    PixelImage picture;
    fillPixelImage(&picture, kPlaceholderTextureSize, kPlaceholderTextureSize, kOpaqueBlack, store.data());
    const uint32_t slot = textures.textureCount;
    // Counted before the upload, so that destroyTextures also reaches a slot whose upload stopped
    // halfway.
    ++textures.textureCount;
    textures.uploadTexture(slot, picture);

    for (BufferAllocation& buffer : vk.uniformBuffers) createHostVisibleBuffer(kUniformBufferBytes, &buffer);
    // Needs the descriptor set layout, so createDesktopLayouts must have run before this function.
    createDescriptorPoolAndSets();
    // `picture` points into this block, so it is given back only after the upload has copied the
    // pixels.
    store.giveBack();
}
