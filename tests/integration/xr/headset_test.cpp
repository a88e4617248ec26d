// The headset side of the renderer, against an XrContext filled as the
// OpenXR session would fill it: the multiview pipelines, the per-image
// command buffers and upload buffers, and their teardown.
#include <cmath>
#include <cstring>

#include "render/memory.h"
#include "tests/support/renderer_fixture.h"
#include "xr/headset_renderer.h"

namespace render_test {
namespace {

constexpr uint32_t kEyeSize = 32;

class Headset : public RendererTest {
protected:
    // The session's swapchain sizes and formats, then the headset objects in
    // the order the session creates them.
    void createHeadsetRenderer(VkFormat colorFormat) {
        startRenderer();
        ASSERT_NE(vk().device, VK_NULL_HANDLE);
        xr().m_width = kEyeSize;
        xr().m_height = kEyeSize;
        xr().m_colorFormat = colorFormat;
        xr().m_depthFormat = VK_FORMAT_D32_SFLOAT;
        xr().m_sampleCount = 1;
        createHeadsetPipelineLayout(&xr());
        createHeadsetPipelines(&xr());
        createHeadsetCommandBuffers(&xr());
        createUploadBuffers(&xr());
    }

    void TearDown() override {
        destroyHeadsetRenderer(&xr());
        RendererTest::TearDown();
    }
};

TEST_F(Headset, CreatesEveryObjectTheSessionNeedsWithinThe128BytesOfPushConstants) {
    createHeadsetRenderer(VK_FORMAT_R8G8B8A8_SRGB);
    // The layout's range is held to the guaranteed 128 bytes where it is
    // made; the validation layer holds the shaders to the range.
    EXPECT_NE(xr().m_pipelineLayout, VK_NULL_HANDLE);
    for (VkPipeline pipeline : xr().m_pipelines) EXPECT_NE(pipeline, VK_NULL_HANDLE);
    for (const VkPipelineShaderStageCreateInfo& stage : xr().m_shaders) EXPECT_NE(stage.module, VK_NULL_HANDLE);
    for (uint32_t i = 0; i < kHeadsetImageSlots; ++i) {
        EXPECT_NE(xr().m_commandPools[i], VK_NULL_HANDLE);
        EXPECT_NE(xr().m_commandBuffers[i], VK_NULL_HANDLE);
        // Signalled: a slot's first frame has no draw to wait for.
        ASSERT_NE(xr().m_drawFences[i], VK_NULL_HANDLE);
        EXPECT_EQ(vkGetFenceStatus(vk().device, xr().m_drawFences[i]), VK_SUCCESS);
        ASSERT_NE(xr().m_uploadBuffers[i].buffer, VK_NULL_HANDLE);
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(vk().device, xr().m_uploadBuffers[i].buffer, &requirements);
        EXPECT_GE(requirements.size, kUploadBufferBytes);
    }
}

TEST_F(Headset, TheTeardownAlsoTakesTheSwapchainViewsAndTheDepthImage) {
    createHeadsetRenderer(VK_FORMAT_R8G8B8A8_SRGB);
    // What the session adds: a view per swapchain image and the depth image.
    const VkImageCreateInfo depthInfo = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = VK_FORMAT_D32_SFLOAT,
        .extent = {kEyeSize, kEyeSize, 1},
        .mipLevels = 1,
        .arrayLayers = 2,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT,
    };
    ASSERT_EQ(vkCreateImage(vk().device, &depthInfo, nullptr, &xr().m_depth), VK_SUCCESS);
    ImageAllocation depth{};
    allocateImageMemory(xr().m_depth, &depth);
    xr().m_depthMemory = depth.memory;
    VkImageViewCreateInfo view = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .image = xr().m_depth,
        .viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY,
        .format = VK_FORMAT_D32_SFLOAT,
        .subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 2},
    };
    ASSERT_EQ(vkCreateImageView(vk().device, &view, nullptr, &xr().m_depthView), VK_SUCCESS);
    // The views go with the headset renderer; the images are the runtime's.
    VkImage swapchainImages[2] = {};
    VkImageCreateInfo colorInfo = depthInfo;
    colorInfo.format = VK_FORMAT_R8G8B8A8_SRGB;
    colorInfo.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VkDeviceMemory colorMemory[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(vkCreateImage(vk().device, &colorInfo, nullptr, &swapchainImages[i]), VK_SUCCESS);
        ImageAllocation color{};
        allocateImageMemory(swapchainImages[i], &color);
        colorMemory[i] = color.memory;
        view.image = swapchainImages[i];
        view.format = VK_FORMAT_R8G8B8A8_SRGB;
        view.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        ASSERT_EQ(vkCreateImageView(vk().device, &view, nullptr, &xr().m_swapchainImages[i].view), VK_SUCCESS);
        xr().m_swapchainImages[i].image = swapchainImages[i];
    }
    xr().m_swapchainImageCount = 2;

    destroyHeadsetRenderer(&xr());
    for (uint32_t i = 0; i < 2; ++i) {
        vkDestroyImage(vk().device, swapchainImages[i], nullptr);
        vkFreeMemory(vk().device, colorMemory[i], nullptr);
    }
    // The layer's leak report at vkDestroyDevice (in TearDown) names anything left.
    xr() = XrContext{};
}

struct MultiviewCase {
    const char* name;
    VkFormat format;
    bool reversedWinding;
};

class HeadsetDraw : public Headset, public ::testing::WithParamInterface<MultiviewCase> {};

// One triangle left of centre, (0.25, 0.5, 1.0) in colour. Eye 0 sees it
// where it is, eye 1 shifted right by one unit: one draw must write both
// layers, each with its own matrix, in either winding.
TEST_P(HeadsetDraw, OneDrawWritesBothLayersEachWithItsOwnMatrix) {
    const MultiviewCase& c = GetParam();
    createHeadsetRenderer(c.format);
    ASSERT_NE(xr().m_pipelines[0], VK_NULL_HANDLE);

    const Float3 colour = {0.25f, 0.5f, 1.0f};
    DrawCall draw;
    draw.pipeline = xr().m_pipelines[0];
    draw.layout = xr().m_pipelineLayout;
    draw.vertices = {{{-0.9f, 0.6f, 0.5f}, colour}, {{-0.1f, 0.6f, 0.5f}, colour}, {{-0.5f, -0.6f, 0.5f}, colour}};
    draw.indices = c.reversedWinding ? std::vector<uint32_t>{0, 2, 1} : std::vector<uint32_t>{0, 1, 2};
    draw.geometry = xr().m_uploadBuffers[0];
    draw.pushes = {{VK_SHADER_STAGE_VERTEX_BIT, 0, matrixBytes({translation(0, 0), translation(1, 0)})}};
    const OffscreenTarget target = {
        .width = kEyeSize,
        .height = kEyeSize,
        .layers = 2,
        .viewMask = 0b11,
        .colorFormat = c.format,
        .depthFormat = VK_FORMAT_D32_SFLOAT,
        .samples = VK_SAMPLE_COUNT_1_BIT,
    };
    const Readback readback = drawOffscreen(target, draw, xr().m_commandPools[0]);
    ASSERT_FALSE(readback.bytes.empty());

    // Pixel columns 8 (x = -0.5) and 24 (x = +0.5), on the middle row.
    const uint32_t left = kEyeSize / 4, right = 3 * kEyeSize / 4, row = kEyeSize / 2;
    const auto expectColour = [&](uint32_t layer, uint32_t x) {
        const uint8_t* texel = readback.texel(target, layer, x, row);
        if (c.format == VK_FORMAT_R32G32B32A32_SFLOAT) {
            float rgba[4];
            std::memcpy(rgba, texel, sizeof(rgba));
            EXPECT_EQ(rgba[0], 0.25f);
            EXPECT_EQ(rgba[1], 0.5f);
            EXPECT_EQ(rgba[2], 1.0f);
            EXPECT_EQ(rgba[3], 1.0f) << "blending leaves the colour opaque";
        } else {
            EXPECT_NEAR(texel[0], srgbByte(0.25f), 1);
            EXPECT_NEAR(texel[1], srgbByte(0.5f), 1);
            EXPECT_EQ(texel[2], 255);
            EXPECT_EQ(texel[3], 255) << "blending leaves the colour opaque";
        }
    };
    const auto expectClear = [&](uint32_t layer, uint32_t x) {
        const uint8_t* texel = readback.texel(target, layer, x, row);
        for (uint32_t i = 0; i < readback.texelBytes; ++i) EXPECT_EQ(texel[i], 0) << "layer " << layer << " x " << x;
    };
    {
        SCOPED_TRACE("layer 0, proj[0]: the triangle where it is");
        expectColour(0, left);
        expectClear(0, right);
    }
    {
        SCOPED_TRACE("layer 1, proj[1]: the triangle moved right");
        expectClear(1, left);
        expectColour(1, right);
    }
}

INSTANTIATE_TEST_SUITE_P(FormatsAndWindings, HeadsetDraw,
                         ::testing::Values(MultiviewCase{"SwapchainFormat", VK_FORMAT_R8G8B8A8_SRGB, false},
                                           MultiviewCase{"SwapchainFormatOtherWinding", VK_FORMAT_R8G8B8A8_SRGB, true},
                                           MultiviewCase{"ExactFloats", VK_FORMAT_R32G32B32A32_SFLOAT, false}),
                         [](const ::testing::TestParamInfo<MultiviewCase>& param) { return param.param.name; });

}  // namespace
}  // namespace render_test
