// The eight embedded shader programs, the layouts and the four graphics
// pipelines (dynamic rendering, dynamic viewport and scissor).
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "render/vulkan_context.h"

// Whether the bytes can be handed to vkCreateShaderModule: whole 32-bit
// words, aligned, beginning with the SPIR-V header.
bool isSpirvModule(const PlatformResource& resource);

// Fills the stage record from the embedded program `id` and creates its
// module; a missing resource leaves the record as it was.
void loadShaderStage(uint16_t id, VkShaderStageFlagBits stage, VkPipelineShaderStageCreateInfo* record);

void createDesktopLayouts();
void createDesktopPipelines();

// One column-major 4x4 float matrix, as the vertex programs take it.
constexpr uint32_t kMatrixBytes = 64;

// What differs between the desktop and the headset pipelines.
struct PipelineTarget {
    uint32_t viewMask;
    VkFormat colorFormat;
    VkFormat depthFormat;
    VkExtent2D extent;
    VkSampleCountFlagBits samples;
    bool sampleShading;
    VkCullModeFlags cullMode;
    VkPipelineLayout layout;
};

// A layout over the descriptor set layout of createDesktopLayouts with these
// push-constant ranges; null (and its line) when it cannot be made.
VkPipelineLayout createPipelineLayout(const VkPushConstantRange* ranges, uint32_t rangeCount);

// Both pipelines of a pair from one create info, the stage records 0 and 1
// into pipelines[0], 2 and 3 into pipelines[1]; the state is the target's and
// the vertex input of createDesktopLayouts. A stage without a module or a
// missing layout fails the pipeline, not the call.
void createPipelinePair(const PipelineTarget& target, const VkPipelineShaderStageCreateInfo* stages,
                        VkPipeline (&pipelines)[2]);
