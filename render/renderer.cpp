#include "render/renderer.h"

#include "render/desktop_swapchain.h"
#include "render/pipelines.h"
#include "render/textures.h"

void setUpDesktopRenderer() {
    // 8. The desktop surface and swapchain.
    createSurface();
    // 9. Fences, semaphores, command pools and command buffers.
    createFrameSync();
    // 10. The descriptor set layout and the pipeline layout.
    createDesktopLayouts();
    // 11. The desktop pipelines.
    createDesktopPipelines();
    // 12. The placeholder texture, the uniform buffers, the descriptor sets.
    createDesktopResources();
}
