// The renderer's teardown: everything of the desktop side, ending with the
// device and the instance, as the program's last Vulkan calls. The headset's
// objects go earlier, with the OpenXR session, through the helpers here.
#pragma once

#include <cstdint>

#include "render/vulkan_context.h"

// Destroys the module each stage record owns.
void destroyShaderModules(VkDevice device, const VkPipelineShaderStageCreateInfo* stages, uint32_t count);

void destroyRenderer();
