// The texture table with its reusable staging buffer and synchronous upload,
// and the desktop resources made at the end of the renderer's start-up.
#pragma once

#include <cstdint>

#include "render/vulkan_context.h"

// A picture in main memory: RGBA bytes, rows tightly packed. The store
// belongs to whoever made it and holds at least byteSize() bytes.
struct PixelImage {
    uint32_t width;
    uint32_t height;
    uint8_t* pixels;

    // What an upload copies: rows rounded up to 32 bytes.
    uint32_t byteSize() const;
};

// `width` x `height` pixels, every one the 4 bytes at `rgba`, in `store`.
void fillPixelImage(PixelImage* image, uint32_t width, uint32_t height, const uint8_t* rgba, uint8_t* store);

struct TextureSlot {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
    VkSampler sampler;
};

constexpr uint32_t kTextureSlots = 20;

struct TextureTable {
    uint32_t textureCount;  // slots in use; a new texture takes the next
    uint32_t stagingSize;   // bytes; 0 while there is no staging buffer
    BufferAllocation stagingBuffer;
    TextureSlot slots[kTextureSlots];

    // Replaces the staging buffer by one of at least `size` bytes.
    void ensureStagingBuffer(uint64_t size);
    // Uploads the picture into an sRGB texture in `slot`, ready for sampling
    // once this returns.
    void uploadTexture(uint32_t slot, const PixelImage& image);
    void destroyTextures();
};

constexpr VkFormat kTextureFormat = VK_FORMAT_R8G8B8A8_SRGB;
constexpr uint32_t kPlaceholderTextureSize = 1024;
constexpr uint64_t kUniformBufferBytes = 0x2800000;
constexpr uint32_t kDescriptorSets = 2;

// The black placeholder texture in slot 0, the two uniform buffers, the
// descriptor pool and its two sets. Needs the desktop layouts and
// createFrameSync's command pool.
void createDesktopResources();
