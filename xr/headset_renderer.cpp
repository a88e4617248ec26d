/*
 * Makes the Vulkan objects the headset draws with and destroys them again, on the device of the
 * shared g_app.vulkanContext and with every handle kept in the XrContext. The order matters: the
 * shader modules and the pipeline layout have to exist before the pipeline pair that is built from
 * them. The layout, pipeline and command buffer functions and the teardown return at once while
 * the device is null.
 */
#include "xr/headset_renderer.h"

#include "core/fatal_error.h"
#include "core/memory.h"
#include "render/memory.h"
#include "render/pipelines.h"
#include "render/shader_programs.h"
#include "render/shutdown.h"

namespace {

// Dereferenced unchecked, so g_app.vulkanContext must be set before anything here is called, the
// teardown included.
VulkanContext& context() { return *g_app.vulkanContext; }

// A matrix per eye, for the vertex stage only: a fragment range after them
// would pass the 128 bytes every device offers.
constexpr uint32_t kHeadsetMatrixBytes = kMatrixBytes * kEyeCount;
// Every Vulkan device offers at least this much; many offer no more.
static_assert(kHeadsetMatrixBytes <= 128, "the headset's push constants exceed what every device guarantees");
// Bits 0 and 1 select views 0 and 1, so a single draw reaches both eyes.
constexpr uint32_t kHeadsetViewMask = 0b11;

}  // namespace

void createHeadsetPipelineLayout(XrContext* xr) {
    if (context().device == VK_NULL_HANDLE) return;
    loadShaderStage(kHeadsetColourVertexShader, VK_SHADER_STAGE_VERTEX_BIT, &xr->m_shaders[0]);
    loadShaderStage(kHeadsetColourFragmentShader, VK_SHADER_STAGE_FRAGMENT_BIT, &xr->m_shaders[1]);
    loadShaderStage(kHeadsetTexturedVertexShader, VK_SHADER_STAGE_VERTEX_BIT, &xr->m_shaders[2]);
    loadShaderStage(kHeadsetTextFragmentShader, VK_SHADER_STAGE_FRAGMENT_BIT, &xr->m_shaders[3]);
    const VkPushConstantRange range = {
        .stageFlags = VK_SHADER_STAGE_VERTEX_BIT, .offset = 0, .size = kHeadsetMatrixBytes};
    xr->m_pipelineLayout = createPipelineLayout(&range, 1);
}

void createHeadsetPipelines(XrContext* xr) {
    if (context().device == VK_NULL_HANDLE) return;
    // Culling has to stay off: the two triangles of a quad in addSphere wind in opposite
    // directions, so culling either face would drop half of the sphere's bands.
    const PipelineTarget target = {
        .viewMask = kHeadsetViewMask,
        .colorFormat = xr->m_colorFormat,
        .depthFormat = xr->m_depthFormat,
        .extent = {xr->m_width, xr->m_height},
        .samples = static_cast<VkSampleCountFlagBits>(xr->m_sampleCount),
        .sampleShading = false,
        .cullMode = VK_CULL_MODE_NONE,
        .layout = xr->m_pipelineLayout,
    };
    createPipelinePair(target, xr->m_shaders, xr->m_pipelines);
}

void createHeadsetCommandBuffers(XrContext* xr) {
    const VkDevice device = context().device;
    if (device == VK_NULL_HANDLE) return;
    createCommandPoolsWithBuffers(xr->m_commandPools, xr->m_commandBuffers, kHeadsetImageSlots);
    // Signalled: a slot's first frame has nothing to wait for.
    const VkFenceCreateInfo fence = {
        .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO,
        .pNext = nullptr,
        .flags = VK_FENCE_CREATE_SIGNALED_BIT,
    };
    for (VkFence& drawFence : xr->m_drawFences) {
        if (vkCreateFence(device, &fence, nullptr, &drawFence) != VK_SUCCESS) {
            // A failed create leaves the handle undefined; null is a value vkDestroyFence ignores
            // in the teardown.
            drawFence = VK_NULL_HANDLE;
            showFatalErrorBox(u"vkCreateFence");
        }
    }
}

void createUploadBuffers(XrContext* xr) {
    for (uint32_t i = 0; i < kHeadsetImageSlots; ++i)
        createHostVisibleBuffer(kUploadBufferBytes, &xr->m_uploadBuffers[i]);
}

void destroyHeadsetRenderer(XrContext* xr) {
    const VkDevice device = context().device;
    // Destroying a null handle does nothing, but there is no device to give one to.
    if (device == VK_NULL_HANDLE) return;
    // Submitted frames may still use these objects, and Vulkan forbids destroying them before that
    // work has finished.
    vkDeviceWaitIdle(device);
    // Destroying a pool also frees its command buffers, so m_commandBuffers needs no step of its
    // own.
    for (VkCommandPool pool : xr->m_commandPools) vkDestroyCommandPool(device, pool, nullptr);
    for (VkFence fence : xr->m_drawFences) vkDestroyFence(device, fence, nullptr);
    for (VkPipeline pipeline : xr->m_pipelines) vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyPipelineLayout(device, xr->m_pipelineLayout, nullptr);
    destroyShaderModules(device, xr->m_shaders, kHeadsetShaderStages);
    for (BufferAllocation& buffer : xr->m_uploadBuffers) destroyBufferAllocation(device, &buffer);
    // The runtime chooses the image count, so it is cut to the slots before it indexes
    // m_swapchainImages.
    const uint32_t images =
        xr->m_swapchainImageCount < kHeadsetImageSlots ? xr->m_swapchainImageCount : kHeadsetImageSlots;
    // Only the views are destroyed: the images belong to the OpenXR swapchain, which
    // shutdownOpenXr destroys after this.
    for (uint32_t i = 0; i < images; ++i) vkDestroyImageView(device, xr->m_swapchainImages[i].view, nullptr);
    vkDestroyImageView(device, xr->m_depthView, nullptr);
    vkDestroyImage(device, xr->m_depth, nullptr);
    vkFreeMemory(device, xr->m_depthMemory, nullptr);
}
