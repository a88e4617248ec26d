// The renderer's start-up and teardown without a window (no display), the
// desktop resources and the desktop pipelines, on lavapipe under the
// validation layer.
#include <array>
#include <cstring>
#include <vector>

#include "render/desktop_swapchain.h"
#include "render/memory.h"
#include "render/shutdown.h"
#include "render/textures.h"
#include "render/vulkan_device.h"
#include "tests/support/renderer_fixture.h"

namespace render_test {
namespace {

using NoDisplay = RendererTest;

TEST_F(NoDisplay, StartsTheRendererWithDesktopPipelinesForTheDefaultFormat) {
    // No OpenXR system: the runtime names no GPU, so the first one is used.
    EXPECT_EQ(startRenderer(), "\nOpenXR wants different gpu");
    ASSERT_NE(vk().device, VK_NULL_HANDLE);
    EXPECT_NE(vk().graphicsQueue, VK_NULL_HANDLE);
    EXPECT_GT(g_app.memoryProperties->memoryTypeCount, 0u);

    EXPECT_EQ(vk().surface, VK_NULL_HANDLE);
    EXPECT_EQ(vk().swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(vk().colorFormat, VK_FORMAT_B8G8R8A8_SRGB);
    EXPECT_EQ(vk().depthFormat, VK_FORMAT_D16_UNORM);
    EXPECT_EQ(vk().msaaSamples, VK_SAMPLE_COUNT_4_BIT);
    for (VkPipeline pipeline : vk().pipelines) EXPECT_NE(pipeline, VK_NULL_HANDLE);
    for (const VkPipelineShaderStageCreateInfo& stage : vk().shaderStages) EXPECT_NE(stage.module, VK_NULL_HANDLE);

    for (uint32_t i = 0; i < kFramesInFlight; ++i) {
        EXPECT_NE(vk().frameFences[i], VK_NULL_HANDLE);
        EXPECT_NE(vk().commandBuffers[i], VK_NULL_HANDLE);
    }
    // Both sets come from the pool: it has room for the two of them.
    for (VkDescriptorSet set : vk().descriptorSets) EXPECT_NE(set, VK_NULL_HANDLE);
    for (const BufferAllocation& buffer : vk().uniformBuffers) EXPECT_NE(buffer.memory, VK_NULL_HANDLE);

    const TextureTable& textures = *g_app.textureTable;
    EXPECT_EQ(textures.textureCount, 1u);
    EXPECT_GE(textures.stagingSize, 1024u * 1024u * 4u);
    EXPECT_NE(textures.slots[0].sampler, VK_NULL_HANDLE);
}

TEST_F(NoDisplay, TheTeardownGoesThroughWhateverWasCreated) {
    // Nothing at all, then the instance and device alone: null handles are
    // skipped, and the layer reports nothing left alive.
    destroyRenderer();
    createVulkanInstance(nullptr);
    createVulkanDevice(VK_NULL_HANDLE, nullptr);
    ASSERT_NE(vk().device, VK_NULL_HANDLE);
}

// Reads a texture through the probe: the target is one texel wider and
// taller than `size`, so the marker shows where the texture ends.
struct ProbeResult {
    OffscreenTarget target;
    Readback readback;
};

class TextureProbe : public RendererTest {
protected:
    ProbeResult probe(uint32_t slot, uint32_t width, uint32_t height) {
        const OffscreenTarget target = {
            .width = width + 1,
            .height = height + 1,
            .layers = 1,
            .viewMask = 0,
            .colorFormat = VK_FORMAT_R8G8B8A8_SRGB,
            .depthFormat = VK_FORMAT_D16_UNORM,
            .samples = VK_SAMPLE_COUNT_1_BIT,
        };
        const TextureSlot& texture = g_app.textureTable->slots[slot];
        VkPipelineShaderStageCreateInfo stages[2] = {};
        const VkPipeline pipeline = createProbePipeline(target.colorFormat, target.depthFormat, stages);
        // The second of the program's own sets, which the pool must have had room for.
        bindTexture(vk().descriptorSets[1], texture.view, texture.sampler);
        DrawCall draw;
        draw.pipeline = pipeline;
        draw.layout = vk().pipelineLayout;
        draw.descriptorSet = vk().descriptorSets[1];
        ProbeResult result = {target, drawOffscreen(target, draw, vk().commandPools[1])};
        vkDestroyPipeline(vk().device, pipeline, nullptr);
        for (const VkPipelineShaderStageCreateInfo& stage : stages)
            vkDestroyShaderModule(vk().device, stage.module, nullptr);
        return result;
    }

    // Every texel inside the texture as `expected(x, y)`, the marker beyond.
    template <typename Expected>
    void expectTexels(const ProbeResult& result, uint32_t width, uint32_t height, Expected expected) {
        const uint8_t outside[4] = {255, 0, 255, 128};
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < result.target.height; ++y) {
            for (uint32_t x = 0; x < result.target.width; ++x) {
                const uint8_t* texel = result.readback.texel(result.target, 0, x, y);
                const std::array<uint8_t, 4> want =
                    x < width && y < height ? expected(x, y)
                                            : std::array<uint8_t, 4>{outside[0], outside[1], outside[2], outside[3]};
                if (std::memcmp(texel, want.data(), 4) != 0 && wrong++ < 5) {
                    ADD_FAILURE() << "texel (" << x << ", " << y << ") is " << int(texel[0]) << " " << int(texel[1])
                                  << " " << int(texel[2]) << " " << int(texel[3]) << ", not " << int(want[0]) << " "
                                  << int(want[1]) << " " << int(want[2]) << " " << int(want[3]);
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
};

TEST_F(TextureProbe, SlotZeroIsAnOpaqueBlackSquareOf1024) {
    startRenderer();
    ASSERT_EQ(g_app.textureTable->textureCount, 1u);
    const ProbeResult result = probe(0, 1024, 1024);
    ASSERT_FALSE(result.readback.bytes.empty());
    expectTexels(result, 1024, 1024, [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{0, 0, 0, 255}; });
}

TEST_F(TextureProbe, UploadsKeepTheStagingBufferUntilALargerOneIsNeeded) {
    startRenderer();
    TextureTable& textures = *g_app.textureTable;
    const VkBuffer firstStaging = textures.stagingBuffer.buffer;
    const uint32_t firstSize = textures.stagingSize;

    // 10 x 2: rows of 40 bytes, which an upload rounds to 64; every texel its own.
    const auto pattern = [](uint32_t x, uint32_t y) {
        return std::array<uint8_t, 4>{uint8_t(20 * x), uint8_t(7 + 100 * y), uint8_t(250 - 10 * x), uint8_t(200 + y)};
    };
    std::vector<uint8_t> pixels(PixelImage{10, 2, nullptr}.byteSize());
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 10; ++x) std::memcpy(&pixels[(y * 10 + x) * 4], pattern(x, y).data(), 4);
    }
    const PixelImage small = {10, 2, pixels.data()};
    textures.uploadTexture(textures.textureCount++, small);
    EXPECT_EQ(textures.stagingBuffer.buffer, firstStaging) << "a smaller upload reuses the staging buffer";
    EXPECT_EQ(textures.stagingSize, firstSize);
    expectTexels(probe(1, 10, 2), 10, 2, pattern);

    std::vector<uint8_t> large(PixelImage{2048, 1024, nullptr}.byteSize());
    const uint8_t white[4] = {255, 255, 255, 255};
    PixelImage big;
    fillPixelImage(&big, 2048, 1024, white, large.data());
    textures.uploadTexture(textures.textureCount++, big);
    EXPECT_GE(textures.stagingSize, big.byteSize()) << "a larger upload grows the staging buffer";
    EXPECT_GT(textures.stagingSize, firstSize);
}

}  // namespace
}  // namespace render_test

namespace render_test {
namespace {

// The desktop colour pipeline on its own formats (4 samples, resolved):
// front faces are counter-clockwise on screen and back faces are culled.
TEST_F(NoDisplay, TheDesktopPipelineCullsBackFaces) {
    startRenderer();
    ASSERT_NE(vk().pipelines[0], VK_NULL_HANDLE);
    const Float3 colour = {0.25f, 0.5f, 1.0f};
    DrawCall draw;
    draw.pipeline = vk().pipelines[0];
    draw.layout = vk().pipelineLayout;
    // Left: counter-clockwise on screen (y grows downwards). Right: the same
    // triangle one unit over, its corners in the other order.
    draw.vertices = {{{-0.9f, 0.5f, 0.5f}, colour}, {{-0.1f, 0.5f, 0.5f}, colour}, {{-0.5f, -0.5f, 0.5f}, colour},
                     {{0.1f, 0.5f, 0.5f}, colour},  {{0.9f, 0.5f, 0.5f}, colour},  {{0.5f, -0.5f, 0.5f}, colour}};
    draw.indices = {0, 1, 2, 3, 5, 4};
    draw.geometry = vk().uniformBuffers[0];
    draw.pushes = {{VK_SHADER_STAGE_VERTEX_BIT, 0, matrixBytes({translation(0, 0)})},
                   {VK_SHADER_STAGE_FRAGMENT_BIT, 64, std::vector<uint8_t>(16, 0)}};
    const OffscreenTarget target = {
        .width = 32,
        .height = 32,
        .layers = 1,
        .viewMask = 0,
        .colorFormat = vk().colorFormat,
        .depthFormat = vk().depthFormat,
        .samples = vk().msaaSamples,
    };
    const Readback readback = drawOffscreen(target, draw, vk().commandPools[1]);
    ASSERT_FALSE(readback.bytes.empty());
    const uint8_t* front = readback.texel(target, 0, 8, 16);
    const uint8_t* back = readback.texel(target, 0, 24, 16);
    // B8G8R8A8: blue first.
    EXPECT_EQ(front[0], 255);
    EXPECT_NEAR(front[1], srgbByte(0.5f), 1);
    EXPECT_NEAR(front[2], srgbByte(0.25f), 1);
    EXPECT_EQ(front[3], 255);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], 0) << "the back face is culled";
}

}  // namespace
}  // namespace render_test
