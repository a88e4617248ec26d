// The renderer's set-up as start-up runs it: one operation of seven steps.
#pragma once

// The Vulkan instance, the device and its queue, the desktop surface and
// swapchain (when there is a start-up window), the frame synchronisation,
// the layouts, the desktop pipelines and the desktop resources, in this order.
void setUpRenderer();
