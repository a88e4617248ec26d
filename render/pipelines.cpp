/*
 * Turns embedded SPIR-V programs into shader stages and combines them with layouts and fixed state
 * into pairs of graphics pipelines. createDesktopLayouts must run first: it fills the stage
 * records, the vertex input and the layouts in the shared Vulkan context, and
 * createDesktopPipelines then reads them. createPipelineLayout and createPipelinePair take what
 * varies as arguments, so another target can reuse the same descriptor set layout and vertex
 * input. A failed creation writes a console line and leaves a null handle, which the later steps
 * test before they call Vulkan.
 */
#include "render/pipelines.h"

#include <cstddef>

#include "core/console.h"
#include "core/memory.h"
#include "platform/platform.h"
#include "render/shader_programs.h"
#include "tracking/scene.h"

namespace {

VulkanContext& context() { return *g_app.vulkanContext; }

// The desktop layout's push constants: one matrix for the vertex stage, the
// key for the fragment stage.
constexpr uint32_t kKeyBytes = 16;

// Both must be set in the command buffer before a draw with these pipelines. In exchange, a change
// of window size needs no new pipeline.
constexpr VkDynamicState kDynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};

}  // namespace

// Each layout made here has the one shared descriptor set layout as set 0, so descriptor sets
// allocated for it fit every such pipeline layout. The caller owns the result.
VkPipelineLayout createPipelineLayout(const VkPushConstantRange* ranges, uint32_t rangeCount) {
    VulkanContext& vk = context();
    const VkPipelineLayoutCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .setLayoutCount = 1,
        .pSetLayouts = &vk.descriptorSetLayout,
        .pushConstantRangeCount = rangeCount,
        .pPushConstantRanges = ranges,
    };
    VkPipelineLayout layout = VK_NULL_HANDLE;
    // The null test comes first and short-circuits, so Vulkan is not called with a null set layout
    // when createDescriptorSetLayout has failed or has not run.
    if (vk.descriptorSetLayout == VK_NULL_HANDLE ||
        vkCreatePipelineLayout(vk.device, &info, nullptr, &layout) != VK_SUCCESS) {
        layout = VK_NULL_HANDLE;
        openConsole().write("\nFailed to create pipeline layout");
    }
    return layout;
}

namespace {

// Binding 0 is the uniform buffer of the vertex stage, binding 1 the texture and sampler of the
// fragment stage. The shaders' binding numbers must agree with these, and the descriptor pool must
// provide the same two types.
void createDescriptorSetLayout() {
    VulkanContext& vk = context();
    const VkDescriptorSetLayoutBinding bindings[] = {
        {
            .binding = 0,
            .descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
            .descriptorCount = 1,
            .stageFlags = VK_SHADER_STAGE_VERTEX_BIT,
            .pImmutableSamplers = nullptr,
        },
        {
            .binding = 1,
            .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
            .descriptorCount = 1,
            .stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT,
            .pImmutableSamplers = nullptr,
        },
    };
    const VkDescriptorSetLayoutCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .bindingCount = 2,
        .pBindings = bindings,
    };
    // A null layout carries the failure onward: createPipelineLayout then returns null, and
    // createPipelinePair in turn makes no pipeline.
    if (vkCreateDescriptorSetLayout(vk.device, &info, nullptr, &vk.descriptorSetLayout) != VK_SUCCESS) {
        vk.descriptorSetLayout = VK_NULL_HANDLE;
        openConsole().write("\nFailed to vkCreateDescriptorSetLayout");
    }
}

// Describes one interleaved vertex buffer. Stride and offsets come from `Vertex` itself, so moving
// its fields needs no change here, but changing the type of one needs a new format.
void describeVertexInput() {
    VulkanContext& vk = context();
    vk.vertexBinding = {
        .binding = 0,
        .stride = sizeof(Vertex),
        .inputRate = VK_VERTEX_INPUT_RATE_VERTEX,
    };
    vk.vertexAttributes[0] = {
        .location = 0,
        .binding = 0,
        .format = VK_FORMAT_R32G32B32_SFLOAT,
        .offset = offsetof(Vertex, position),
    };
    vk.vertexAttributes[1] = {
        .location = 1,
        .binding = 0,
        .format = VK_FORMAT_R32G32B32_SFLOAT,
        .offset = offsetof(Vertex, colour),
    };
    // Holds pointers into the context, not copies. The context must stay at its address for as
    // long as pipelines are created from this record.
    vk.vertexInputState = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .vertexBindingDescriptionCount = 1,
        .pVertexBindingDescriptions = &vk.vertexBinding,
        .vertexAttributeDescriptionCount = 2,
        .pVertexAttributeDescriptions = vk.vertexAttributes,
    };
}

// Takes one vertex and fragment pair, so `stages` must have at least two records from the given
// position on.
bool hasModules(const VkPipelineShaderStageCreateInfo* stages) {
    return stages[0].module != VK_NULL_HANDLE && stages[1].module != VK_NULL_HANDLE;
}

// Everything of a pipeline but its stages and layout, identical for both
// pipelines of a pair. Filled in place: the records point at one another.
struct PipelineState {
    // A copy of the target's format, kept here so that `rendering` has an address to point at
    // within the same record.
    VkFormat colorFormat;
    VkPipelineRenderingCreateInfo rendering;
    VkPipelineVertexInputStateCreateInfo vertexInput;
    VkPipelineInputAssemblyStateCreateInfo inputAssembly;
    VkViewport viewport;
    VkRect2D scissor;
    VkPipelineViewportStateCreateInfo viewportState;
    VkPipelineRasterizationStateCreateInfo rasterization;
    VkPipelineMultisampleStateCreateInfo multisample;
    VkStencilOpState stencil;
    VkPipelineDepthStencilStateCreateInfo depthStencil;
    VkPipelineColorBlendAttachmentState blendAttachment;
    VkPipelineColorBlendStateCreateInfo colorBlend;
    VkPipelineDynamicStateCreateInfo dynamicState;
};

// The attachments, the vertices and how triangles become fragments.
void describeGeometry(const PipelineTarget& target, PipelineState* state) {
    state->colorFormat = target.colorFormat;
    // Stands in for a render pass: the pipeline states its attachment formats directly, and they
    // must match those given when rendering begins. A nonzero view mask draws to several layers at
    // once, one for each set bit.
    state->rendering = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO,
        .pNext = nullptr,
        .viewMask = target.viewMask,
        .colorAttachmentCount = 1,
        .pColorAttachmentFormats = &state->colorFormat,
        .depthAttachmentFormat = target.depthFormat,
        .stencilAttachmentFormat = VK_FORMAT_UNDEFINED,
    };
    // Copies the record but not what it points at; the binding and attributes are still those in
    // the context, so describeVertexInput must have run.
    state->vertexInput = context().vertexInputState;
    state->inputAssembly = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
        .primitiveRestartEnable = VK_FALSE,
    };
    state->viewport = {
        .x = 0.0f,
        .y = 0.0f,
        .width = static_cast<float>(target.extent.width),
        .height = static_cast<float>(target.extent.height),
        .minDepth = 0.0f,
        .maxDepth = 1.0f,
    };
    state->scissor = {.offset = {0, 0}, .extent = target.extent};
    // As both states are dynamic, Vulkan ignores the rectangles given here at creation. The counts
    // still apply: one viewport and one scissor.
    state->viewportState = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .viewportCount = 1,
        .pViewports = &state->viewport,
        .scissorCount = 1,
        .pScissors = &state->scissor,
    };
    // Triangles whose corners run counter-clockwise on screen are front faces, and `cullMode` is
    // judged against that. A mesh or projection that flips the winding would lose its visible side
    // under back-face culling.
    state->rasterization = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .depthClampEnable = VK_FALSE,
        .rasterizerDiscardEnable = VK_FALSE,
        .polygonMode = VK_POLYGON_MODE_FILL,
        .cullMode = target.cullMode,
        .frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE,
        .depthBiasEnable = VK_FALSE,
        .depthBiasConstantFactor = 0.0f,
        .depthBiasClamp = 0.0f,
        .depthBiasSlopeFactor = 0.0f,
        .lineWidth = 1.0f,
    };
}

// Samples, depth, blending and what is left dynamic.
void describeFragmentOutput(const PipelineTarget& target, PipelineState* state) {
    state->multisample = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .rasterizationSamples = target.samples,
        .sampleShadingEnable = target.sampleShading ? VK_TRUE : VK_FALSE,
        .minSampleShading = 0.0f,
        .pSampleMask = nullptr,
        .alphaToCoverageEnable = VK_FALSE,
        .alphaToOneEnable = VK_FALSE,
    };
    // Has no effect while the stencil test is off below; it is filled in so that the front and
    // back records hold defined values.
    state->stencil = {
        .failOp = VK_STENCIL_OP_KEEP,
        .passOp = VK_STENCIL_OP_KEEP,
        .depthFailOp = VK_STENCIL_OP_KEEP,
        .compareOp = VK_COMPARE_OP_ALWAYS,
        .compareMask = 0,
        .writeMask = 0,
        .reference = 0,
    };
    // The larger depth value wins: a fragment at 0.7 replaces one at 0.4, and at equal depth the
    // later one is drawn. The depth buffer must therefore be cleared to a low value; after a clear
    // to 1, anything below 1 would fail. Blended fragments write depth too, so what lies behind
    // them has to be drawn first.
    state->depthStencil = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .depthTestEnable = VK_TRUE,
        .depthWriteEnable = VK_TRUE,
        .depthCompareOp = VK_COMPARE_OP_GREATER_OR_EQUAL,
        .depthBoundsTestEnable = VK_FALSE,
        .stencilTestEnable = VK_FALSE,
        .front = state->stencil,
        .back = state->stencil,
        .minDepthBounds = 0.0f,
        .maxDepthBounds = 0.0f,
    };
    // Colour is mixed by the source's alpha, while the stored alpha is simply the source's. For
    // example, colour 1.0 with alpha 0.25 over 0.2 gives 0.25 + 0.15 = 0.4, and the target's alpha
    // becomes 0.25.
    state->blendAttachment = {
        .blendEnable = VK_TRUE,
        .srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA,
        .dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
        .colorBlendOp = VK_BLEND_OP_ADD,
        .srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE,
        .dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO,
        .alphaBlendOp = VK_BLEND_OP_ADD,
        .colorWriteMask =
            VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT,
    };
    // The blend constants are not used, since no blend factor above refers to them.
    state->colorBlend = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .logicOpEnable = VK_FALSE,
        .logicOp = VK_LOGIC_OP_NO_OP,
        .attachmentCount = 1,
        .pAttachments = &state->blendAttachment,
        .blendConstants = {1.0f, 1.0f, 1.0f, 1.0f},
    };
    state->dynamicState = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .dynamicStateCount = 2,
        .pDynamicStates = kDynamicStates,
    };
}

}  // namespace

void createPipelinePair(const PipelineTarget& target, const VkPipelineShaderStageCreateInfo* stages,
                        VkPipeline (&pipelines)[2]) {
    VulkanContext& vk = context();
    // Starts uninitialised; the two calls below together set each field. Do not copy it
    // afterwards, since the copy's inner pointers would still lead to this one. It has to live
    // until the last creation call, which it does as a local of this function.
    PipelineState state;
    describeGeometry(target, &state);
    describeFragmentOutput(target, &state);
    // The null render pass together with the chained rendering record selects dynamic rendering.
    VkGraphicsPipelineCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
        .pNext = &state.rendering,
        .flags = 0,
        .stageCount = 2,
        .pStages = stages,
        .pVertexInputState = &state.vertexInput,
        .pInputAssemblyState = &state.inputAssembly,
        .pTessellationState = nullptr,
        .pViewportState = &state.viewportState,
        .pRasterizationState = &state.rasterization,
        .pMultisampleState = &state.multisample,
        .pDepthStencilState = &state.depthStencil,
        .pColorBlendState = &state.colorBlend,
        .pDynamicState = &state.dynamicState,
        .layout = target.layout,
        .renderPass = VK_NULL_HANDLE,
        .subpass = 0,
        .basePipelineHandle = VK_NULL_HANDLE,
        .basePipelineIndex = 0,
    };
    for (uint32_t i = 0; i < 2; ++i) {
        // Round 0 takes records 0 and 1, round 1 takes records 2 and 3, so `stages` must hold
        // four.
        info.pStages = stages + 2 * i;
        // Starts as a failure, so that a skipped creation and a failed one share the handling
        // below.
        VkResult result = VK_ERROR_INITIALIZATION_FAILED;
        // A sample count of zero is not a valid Vulkan value, so it counts as not yet chosen. The
        // module test is made for each pair: if only the second pair lacks a module, the first
        // pipeline is still made.
        if (target.layout != VK_NULL_HANDLE && target.samples != 0 && hasModules(info.pStages)) {
            result = vkCreateGraphicsPipelines(vk.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipelines[i]);
        }
        if (result != VK_SUCCESS) {
            pipelines[i] = VK_NULL_HANDLE;
            openConsole().write("\nError during creation of graphics pipeline.");
        }
    }
}

void loadShaderStage(uint16_t id, VkShaderStageFlagBits stage, VkPipelineShaderStageCreateInfo* record) {
    PlatformResource resource;
    const ResourceLookup lookup = platformLoadResource(id, &resource);
    // Both early returns come before the first write to the record. The caller must therefore hand
    // in a record whose module is already null if hasModules is to notice the failure.
    if (lookup == ResourceLookup::absent) {
        openConsole().write("\nFailed to open shader file");
        return;
    }
    if (lookup == ResourceLookup::notLoaded) {
        openConsole().write("\nError during LoadResource");
        return;
    }
    record->sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    record->pNext = nullptr;
    record->flags = 0;
    record->stage = stage;
    // The entry point's name; each embedded program has to define it.
    record->pName = "main";
    record->pSpecializationInfo = nullptr;
    const VkShaderModuleCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .codeSize = resource.size,
        .pCode = reinterpret_cast<const uint32_t*>(resource.data),
    };
    // The bytes are checked first, since vkCreateShaderModule need not detect malformed input
    // itself. On failure the other fields stay filled in and the null module alone marks the stage
    // as unusable.
    if (!isSpirvModule(resource) ||
        vkCreateShaderModule(context().device, &info, nullptr, &record->module) != VK_SUCCESS) {
        record->module = VK_NULL_HANDLE;
        openConsole().write("\nError during shader compilation");
    }
}

bool isSpirvModule(const PlatformResource& resource) {
    constexpr uint32_t kSpirvMagic = 0x07230203;
    // The header is five words, so at least 20 bytes are needed. A size of 22 is long enough but
    // fails the second test, as it ends in half a word.
    if (resource.size < 4 * 5 || resource.size % 4 != 0) return false;
    // The word is read in place below and Vulkan takes the same pointer as uint32_t data, so the
    // address must be a multiple of that type's alignment.
    if (reinterpret_cast<uintptr_t>(resource.data) % alignof(uint32_t) != 0) return false;
    // Compared in the host's byte order, so a module stored in the opposite order is refused. Only
    // the first word is examined; the instructions after the header are not validated.
    return *reinterpret_cast<const uint32_t*>(resource.data) == kSpirvMagic;
}

void createDesktopLayouts() {
    VulkanContext& vk = context();
    if (vk.device == VK_NULL_HANDLE) return;
    // The order of the records matters: createPipelinePair takes 0 and 1 for the first pipeline
    // and 2 and 3 for the second, with the vertex stage first in each.
    loadShaderStage(kDesktopColourVertexShader, VK_SHADER_STAGE_VERTEX_BIT, &vk.shaderStages[0]);
    loadShaderStage(kDesktopColourFragmentShader, VK_SHADER_STAGE_FRAGMENT_BIT, &vk.shaderStages[1]);
    loadShaderStage(kDesktopTexturedVertexShader, VK_SHADER_STAGE_VERTEX_BIT, &vk.shaderStages[2]);
    loadShaderStage(kDesktopTextFragmentShader, VK_SHADER_STAGE_FRAGMENT_BIT, &vk.shaderStages[3]);
    describeVertexInput();
    // Must come before createPipelineLayout, which reads the handle this stores in the context.
    createDescriptorSetLayout();
    // The ranges follow one another without overlap: bytes 0 to 63 for the vertex stage, 64 to 79
    // for the fragment stage. The 80 bytes stay below the 128 that Vulkan guarantees. Push calls
    // must use the same offsets and stages.
    const VkPushConstantRange ranges[] = {
        {.stageFlags = VK_SHADER_STAGE_VERTEX_BIT, .offset = 0, .size = kMatrixBytes},
        {.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT, .offset = kMatrixBytes, .size = kKeyBytes},
    };
    vk.pipelineLayout = createPipelineLayout(ranges, 2);
}

void createDesktopPipelines() {
    VulkanContext& vk = context();
    if (vk.device == VK_NULL_HANDLE) return;
    // Formats, extent and sample count are read from the context now, so they must be settled
    // before this call. A later change of format or sample count needs new pipelines, while a new
    // extent does not, as viewport and scissor are dynamic.
    const PipelineTarget target = {
        .viewMask = 0,
        .colorFormat = vk.colorFormat,
        .depthFormat = vk.depthFormat,
        .extent = vk.swapchainExtent,
        .samples = vk.msaaSamples,
        .sampleShading = true,
        .cullMode = VK_CULL_MODE_BACK_BIT,
        .layout = vk.pipelineLayout,
    };
    createPipelinePair(target, vk.shaderStages, vk.pipelines);
}
