// The eight embedded shader programs, the layouts and the four graphics
// pipelines (dynamic rendering, dynamic viewport and scissor).
#pragma once

#include <cstdint>

#include "render/vulkan_context.h"

struct XrContext;

void loadShaderStage(uint16_t id, VkShaderStageFlagBits stage, VkPipelineShaderStageCreateInfo* record);

void createDesktopLayouts();
void createDesktopPipelines();

// Need createDesktopLayouts (the set layout and vertex input) and the
// swapchain's sizes, formats and sample count in the XrContext.
void createHeadsetPipelineLayout(XrContext* xr);
void createHeadsetPipelines(XrContext* xr);
