// The renderer on lavapipe under the Khronos validation layer: fresh global
// records for each test, the start-up steps, and drawing with the program's
// pipelines into images the test reads back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "render/vulkan_context.h"
#include "tracking/scene.h"
#include "xr/xr_context.h"

namespace render_test {

// Runs the renderer's start-up steps 6 to 12 and returns what they printed.
std::string startRenderer();

class RendererTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Tears the renderer down and expects the layer to have been silent, the
    // leak report at vkDestroyDevice and vkDestroyInstance included.
    void TearDown() override;

    VulkanContext& vk() { return *g_app.vulkanContext; }
    XrContext& xr() { return *g_app.xrContext; }

    uint32_t shortTopAtStart = 0;
};

// What is drawn into, and how: a layered colour image (and a depth image of
// as many layers), multisampled and resolved when `samples` > 1.
struct OffscreenTarget {
    uint32_t width;
    uint32_t height;
    uint32_t layers;
    uint32_t viewMask;  // 0 draws layer 0 only
    VkFormat colorFormat;
    VkFormat depthFormat;
    VkSampleCountFlagBits samples;
    // VkRenderingInfo::layerCount, which Vulkan ignores once a view mask is
    // set (the program gives the layer count there).
    uint32_t renderingLayers = 1;
};

struct PushConstants {
    VkShaderStageFlags stages;
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

// One indexed draw from a host-visible buffer laid out as a headset upload
// buffer: the indices from byte 0, the vertices right after. With no
// vertices, three vertices are drawn without a vertex buffer.
struct DrawCall {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSet descriptorSet = VK_NULL_HANDLE;
    std::vector<PushConstants> pushes;
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    BufferAllocation geometry{};
};

// The colour target's texels after the draw, layer after layer, tightly
// packed in the target's format.
struct Readback {
    std::vector<uint8_t> bytes;
    uint32_t texelBytes = 0;
    const uint8_t* texel(const OffscreenTarget& target, uint32_t layer, uint32_t x, uint32_t y) const {
        return bytes.data() + ((uint64_t{layer} * target.height + y) * target.width + x) * texelBytes;
    }
};

// Draws on the graphics queue with a command buffer of `pool`, waits, and
// reads back. Fails the test (and returns empty) when Vulkan refuses.
Readback drawOffscreen(const OffscreenTarget& target, const DrawCall& draw, VkCommandPool pool);

// The test's probe, drawn over the whole target: each pixel shows the texel
// at its position of the texture bound at set 0, binding 1. Built with the
// desktop pipeline layout; destroy it with vkDestroyPipeline. The stage
// records go into `stages` (their modules are the caller's to destroy).
VkPipeline createProbePipeline(VkFormat colorFormat, VkFormat depthFormat,
                               VkPipelineShaderStageCreateInfo (&stages)[2]);
// A pipeline that draws three vertices without vertex input (see
// fullscreen.vert), for `viewMask`, with no depth test and no blending.
struct FullscreenProgram {
    uint16_t vertexShader;
    uint16_t fragmentShader;
    VkFormat colorFormat;
    VkFormat depthFormat;
    uint32_t viewMask;
    VkPipelineLayout layout;
};
VkPipeline createFullscreenPipeline(const FullscreenProgram& program, VkPipelineShaderStageCreateInfo (&stages)[2]);
// Points binding 1 of `set` at a texture slot's view and sampler.
void bindTexture(VkDescriptorSet set, VkImageView view, VkSampler sampler);

// Column-major 4x4 matrices as the shaders take them.
std::vector<uint8_t> matrixBytes(const std::vector<std::vector<float>>& matrices);
std::vector<float> translation(float x, float y);

// sRGB encoding of a linear value, as a UNORM byte.
uint8_t srgbByte(float linear);

}  // namespace render_test
