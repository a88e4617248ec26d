// What the headset pass asks of the Vulkan driver, with none of the
// program's drawing: one multiview draw whose views have each a colour of
// their own must leave view n's colour in layer n, whatever part of the
// triangle lies beyond the target. Debian 12's own lavapipe (Mesa 22.3.6)
// draws the triangle that reaches beyond the target into layer 0 in every
// view, and with it every other triangle of the same draw. In the program's
// frames that driver does the same while the controllers are out of view
// (simxr's demonstration): the right eye holds only the clear colour. Run it
// on another driver by configuring a build with QMX_TEST_VULKAN_ICD naming
// its manifest.
#include <cstring>
#include <vector>

#include "render/pipelines.h"
#include "tests/support/renderer_fixture.h"
#include "tests/support/shaders/probe_ids.h"

namespace render_test {
namespace {

constexpr uint32_t kSize = 16;
// The push constants of view_constant.vert.
struct ViewColours {
    float colour[2][4];
    float scale;
};
// The attachments' clear colour: what a layer no view reached holds.
constexpr uint8_t kCleared = 0;

struct ProbeCase {
    const char* name;
    uint32_t renderingLayers;  // VkRenderingInfo::layerCount
    float scale;               // 1: the triangle reaches far beyond the target
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class MultiviewProbe : public RendererTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(MultiviewProbe, EachViewDrawsIntoItsOwnLayer) {
    startRenderer();
    ASSERT_NE(vk().device, VK_NULL_HANDLE);
    const VkPushConstantRange range = {
        .stageFlags = VK_SHADER_STAGE_VERTEX_BIT, .offset = 0, .size = sizeof(ViewColours)};
    const VkPipelineLayout layout = createPipelineLayout(&range, 1);
    ASSERT_NE(layout, VK_NULL_HANDLE);
    // The headset's formats and two views, as the session sets them up.
    const OffscreenTarget target = {
        .width = kSize,
        .height = kSize,
        .layers = 2,
        .viewMask = 0b11,
        .colorFormat = VK_FORMAT_R8G8B8A8_UNORM,
        .depthFormat = VK_FORMAT_D32_SFLOAT,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .renderingLayers = GetParam().renderingLayers,
    };
    VkPipelineShaderStageCreateInfo stages[2] = {};
    const VkPipeline pipeline =
        createFullscreenPipeline({kViewConstantVertexShader, kVertexColourFragmentShader, target.colorFormat,
                                  target.depthFormat, target.viewMask, layout},
                                 stages);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);

    DrawCall draw;
    draw.pipeline = pipeline;
    draw.layout = layout;
    const ViewColours views = {{{1, 0, 0, 1}, {0, 1, 0, 1}}, GetParam().scale};
    std::vector<uint8_t> pushed(sizeof(views));
    std::memcpy(pushed.data(), &views, sizeof(views));
    draw.pushes = {{VK_SHADER_STAGE_VERTEX_BIT, 0, pushed}};
    const Readback readback = drawOffscreen(target, draw, vk().commandPools[0]);
    ASSERT_FALSE(readback.bytes.empty());

    const auto byte = [](float value) { return static_cast<uint8_t>(value * 255); };
    for (uint32_t layer = 0; layer < 2; ++layer) {
        const uint8_t* texel = readback.texel(target, layer, kSize / 2, kSize / 2);
        const float* own = views.colour[layer];
        const float* other = views.colour[1 - layer];
        const char* what = texel[0] == byte(other[0]) && texel[1] == byte(other[1]) ? ": the other view's colour"
                           : texel[0] == kCleared && texel[1] == kCleared           ? ": only the clear colour"
                                                                                    : "";
        SCOPED_TRACE(testing::Message() << "layer " << layer << " holds " << int{texel[0]} << ", " << int{texel[1]}
                                        << ", " << int{texel[2]} << what);
        EXPECT_EQ(texel[0], byte(own[0]));
        EXPECT_EQ(texel[1], byte(own[1]));
        EXPECT_EQ(texel[2], 0);
        EXPECT_EQ(texel[3], 255);
    }
    vkDestroyPipeline(vk().device, pipeline, nullptr);
    for (VkPipelineShaderStageCreateInfo& stage : stages) vkDestroyShaderModule(vk().device, stage.module, nullptr);
    vkDestroyPipelineLayout(vk().device, layout, nullptr);
}

// The centre, which the probe reads, lies within each triangle.
INSTANTIATE_TEST_SUITE_P(Triangles, MultiviewProbe,
                         ::testing::Values(ProbeCase{"WithinTheTarget", 2, 0.3f}, ProbeCase{"BeyondTheTarget", 1, 1.0f},
                                           ProbeCase{"BeyondTheTargetWithTheProgramsLayerCount", 2, 1.0f}),
                         [](const ::testing::TestParamInfo<ProbeCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace render_test
