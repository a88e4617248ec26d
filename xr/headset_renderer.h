// The headset's Vulkan objects, which live in the XrContext: its pipeline
// layout and pipelines, one command pool, command buffer, draw fence and
// upload buffer per swapchain image, and their teardown before the OpenXR session goes.
// Made and destroyed with the renderer's helpers, on its device.
#pragma once

#include <cstdint>

#include "xr/xr_context.h"

// Bytes of each headset upload buffer: a frame's indices, then its vertices.
constexpr uint64_t kUploadBufferBytes = 0x200000;

// Need createDesktopLayouts (the set layout and vertex input) and the
// swapchain's sizes, formats and sample count in the XrContext.
void createHeadsetPipelineLayout(XrContext* xr);
void createHeadsetPipelines(XrContext* xr);

// One command pool, command buffer, draw fence and upload buffer per
// swapchain image.
void createHeadsetCommandBuffers(XrContext* xr);
void createUploadBuffers(XrContext* xr);

// Waits for the device, then destroys what the functions above made, the
// swapchain images' views and the depth image. Handles are not cleared.
void destroyHeadsetRenderer(XrContext* xr);
