// The renderer's start-up after its device: what start-up runs as one
// operation once the Vulkan device exists.
#pragma once

// The desktop surface and swapchain (when there is a start-up window), the
// frame synchronisation, the layouts, the desktop pipelines and the desktop
// resources, in this order.
void setUpDesktopRenderer();
