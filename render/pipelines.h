// The eight embedded shader programs, the layouts and the four graphics
// pipelines (dynamic rendering, dynamic viewport and scissor).
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "render/vulkan_context.h"

struct XrContext;

// Whether the bytes can be handed to vkCreateShaderModule: whole 32-bit
// words, aligned, beginning with the SPIR-V header.
bool isSpirvModule(const PlatformResource& resource);

// Fills the stage record from the embedded program `id` and creates its
// module; a missing resource leaves the record as it was.
void loadShaderStage(uint16_t id, VkShaderStageFlagBits stage, VkPipelineShaderStageCreateInfo* record);

void createDesktopLayouts();
void createDesktopPipelines();

// Need createDesktopLayouts (the set layout and vertex input) and the
// swapchain's sizes, formats and sample count in the XrContext.
void createHeadsetPipelineLayout(XrContext* xr);
void createHeadsetPipelines(XrContext* xr);
