/*
 * Tears the renderer down in dependency order: it waits for the GPU, destroys what was made from
 * the device, then the surface, the device and the instance. Null handles are passed on to Vulkan,
 * which ignores them, so a start-up that stopped halfway is handled too. The context keeps its old
 * handles afterwards, so this runs once.
 */
#include "render/shutdown.h"

#include "core/memory.h"
#include "render/memory.h"
#include "render/textures.h"
#include "render/vulkan_context.h"

void destroyShaderModules(VkDevice device, const VkPipelineShaderStageCreateInfo* stages, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) vkDestroyShaderModule(device, stages[i].module, nullptr);
}

void destroyRenderer() {
    VulkanContext& vk = *g_app.vulkanContext;
    const VkDevice device = vk.device;
    if (device != VK_NULL_HANDLE) {
        // Destroying an object that submitted work still uses is not allowed, so this wait
        // precedes all the rest.
        vkDeviceWaitIdle(device);
        g_app.textureTable->destroyTextures();
        for (VkPipeline pipeline : vk.pipelines) vkDestroyPipeline(device, pipeline, nullptr);
        // Each on its own: a pool made without a layout still goes (null
        // handles are skipped by Vulkan itself).
        vkDestroyDescriptorSetLayout(device, vk.descriptorSetLayout, nullptr);
        // Frees the descriptor sets with it, just as each command pool below frees its command
        // buffers.
        vkDestroyDescriptorPool(device, vk.descriptorPool, nullptr);
        for (BufferAllocation& buffer : vk.uniformBuffers) destroyBufferAllocation(device, &buffer);
        vkDestroyPipelineLayout(device, vk.pipelineLayout, nullptr);
        destroyShaderModules(device, vk.shaderStages, kDesktopShaderStages);
        for (VkCommandPool pool : vk.commandPools) vkDestroyCommandPool(device, pool, nullptr);
        for (uint32_t i = 0; i < kFramesInFlight; ++i) {
            vkDestroyFence(device, vk.frameFences[i], nullptr);
            vkDestroySemaphore(device, vk.imageAcquiredSemaphores[i], nullptr);
            vkDestroySemaphore(device, vk.renderDoneSemaphores[i], nullptr);
        }
        destroyImageAllocation(device, &vk.r_depthBufferMS);
        destroyImageAllocation(device, &vk.r_colorBufferMS);
        // Only the views are destroyed here; the images belong to the swapchain and go with it.
        for (const SwapchainImage& image : vk.swapchainImages) vkDestroyImageView(device, image.view, nullptr);
        vkDestroySwapchainKHR(device, vk.swapchain, nullptr);
    }
    if (vk.instance != VK_NULL_HANDLE) {
        // The surface may go only after its swapchain, and the instance only after the surface and
        // the device.
        vkDestroySurfaceKHR(vk.instance, vk.surface, nullptr);
        vkDestroyDevice(device, nullptr);
        vkDestroyInstance(vk.instance, nullptr);
    }
}
