// What the program's headset frame costs at the least on this Vulkan: the
// same device, attachments and pipeline as the headset pass (the program's
// own set-up code makes them), cleared and drawn with one full-screen quad in
// a multiview pass of both eyes. As in the program, a frame's slot (command
// buffer, upload buffer, image) is taken again only once its last draw is
// done, so the slots' draws overlap as the program's may.
// No runtime, no scene, no input. Run by hand; figures, not a verdict.
//
//   headset_floor [frames [size [samples]]]
// prints "floor_ms_per_frame <ms>" after the first frames are left out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/globals.h"
#include "core/memory.h"
#include "render/memory.h"
#include "render/renderer.h"
#include "render/shutdown.h"
#include "render/vulkan_context.h"
#include "render/vulkan_device.h"
#include "tracking/scene.h"
#include "xr/headset_renderer.h"
#include "xr/xr_context.h"

namespace {

// Frames run before the clock restarts, so one-time driver and cache costs stay out of the figure.
// With the default 600 frames the loop submits 630 and the time is divided by 600.
constexpr int kWarmUp = 30;
// Bits 0 and 1 send the draw to array layers 0 and 1. Vulkan wants the same mask in the pipeline
// and in the rendering that uses it, so this must match what the pipeline was made with.
constexpr uint32_t kViews = 0b11;
constexpr VkFormat kColourFormat = VK_FORMAT_R8G8B8A8_SRGB;  // the program's choice on simxr
// There is no stencil part, so the depth aspect alone is enough in the view and the barrier.
constexpr VkFormat kDepthFormat = VK_FORMAT_D32_SFLOAT;
constexpr VkClearColorValue kClear{{0.1f, 0.1f, 0.1f, 1.0f}};
// Two triangles over the whole view, in front of the cleared depth.
constexpr uint32_t kQuadIndices[] = {0, 1, 2, 2, 1, 3};
constexpr Vertex kQuad[] = {
    {{-1.0f, -1.0f, 0.5f}, {0.0f, 0.0f, 1.0f}},
    {{1.0f, -1.0f, 0.5f}, {0.0f, 0.0f, 1.0f}},
    {{-1.0f, 1.0f, 0.5f}, {0.0f, 0.0f, 1.0f}},
    {{1.0f, 1.0f, 0.5f}, {0.0f, 0.0f, 1.0f}},
};
// The identity reads the same by rows or by columns, so the shader's matrix order does not matter.
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// An image of both eyes' layers, as a runtime's swapchain hands them out
// (colour) or as the program makes its own (depth).
ImageAllocation createLayers(VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect, uint32_t size,
                             VkSampleCountFlagBits samples) {
    const VkDevice device = g_app.vulkanContext->device;
    ImageAllocation layers{};
    const VkImageCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = format,
        .extent = {size, size, 1},
        .mipLevels = 1,
        .arrayLayers = kEyeCount,
        .samples = samples,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = usage,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    if (vkCreateImage(device, &info, nullptr, &layers.image) != VK_SUCCESS) std::exit(1);
    // Vulkan requires memory to be bound to an image before a view of it is made, so this step
    // must stay between the two create calls.
    allocateImageMemory(layers.image, &layers);
    // An array view over both layers lets one attachment serve the multiview pass, view 0 writing
    // layer 0 and view 1 layer 1.
    const VkImageViewCreateInfo view{
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .image = layers.image,
        .viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY,
        .format = format,
        .subresourceRange = {aspect, 0, 1, 0, kEyeCount},
    };
    if (vkCreateImageView(device, &view, nullptr, &layers.view) != VK_SUCCESS) std::exit(1);
    return layers;
}

// Moves both layers of an image from an undefined layout to the given one. Old contents may be
// lost, which is harmless only because the pass clears both attachments. The same stages and
// accesses stand on both sides, so attachment writes of earlier submissions on the queue finish
// before this frame's begin.
void barrier(VkCommandBuffer commands, VkImage image, VkImageAspectFlags aspect, VkImageLayout to,
             VkPipelineStageFlags stages, VkAccessFlags access) {
    const VkImageMemoryBarrier info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
        .srcAccessMask = access,
        .dstAccessMask = access,
        .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {aspect, 0, 1, 0, kEyeCount},
    };
    vkCmdPipelineBarrier(commands, stages, stages, 0, 0, nullptr, 0, nullptr, 1, &info);
}

// The headset pass as the program records it: depth from undefined, both
// attachments cleared, one indexed draw for both views.
void recordFrame(const XrContext& xr, uint32_t slot, const ImageAllocation& colour, const ImageAllocation& depth) {
    const VkCommandBuffer commands = xr.m_commandBuffers[slot];
    const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                         .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    // Resetting the pool also resets the command buffer taken from it, and is allowed only when
    // the GPU is done with that buffer. The caller must have waited for the slot's fence first.
    vkResetCommandPool(g_app.vulkanContext->device, xr.m_commandPools[slot], 0);
    vkBeginCommandBuffer(commands, &begin);
    // Depth can be read and written in the early or the late tests, so both stages are named. All
    // slots share this one depth image, and their fences do not order different slots; this
    // barrier does.
    barrier(commands, depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
            VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
            VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    // A runtime hands its images over in the colour attachment layout.
    barrier(commands, colour.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    // The colour result is stored, as a compositor would need it, so the cost of writing it out is
    // part of the figure.
    const VkRenderingAttachmentInfo colourAttachment{
        .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
        .imageView = colour.view,
        .imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
        .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
        .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
        .clearValue = {.color = kClear},
    };
    // Nothing reads the depth after the pass, so it need not be written back to memory.
    const VkRenderingAttachmentInfo depthAttachment{
        .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
        .imageView = depth.view,
        .imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
        .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
        .storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
        .clearValue = {.depthStencil = {0.0f, 0}},
    };
    const VkExtent2D extent{xr.m_width, xr.m_height};
    // With a view mask that is not zero, Vulkan takes the layers from the mask and ignores the
    // layer count.
    const VkRenderingInfo rendering{
        .sType = VK_STRUCTURE_TYPE_RENDERING_INFO,
        .renderArea = {{0, 0}, extent},
        .layerCount = kEyeCount,
        .viewMask = kViews,
        .colorAttachmentCount = 1,
        .pColorAttachments = &colourAttachment,
        .pDepthAttachment = &depthAttachment,
    };
    const VkBuffer buffer = xr.m_uploadBuffers[slot].buffer;
    // The indices fill the first 24 bytes (6 of 4 bytes each) and the vertices follow. The same
    // offset is used when the buffer is filled, so the two must change together.
    const VkDeviceSize vertexOffset = sizeof(kQuadIndices);
    const VkViewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, extent};
    // One matrix per eye, 128 bytes together, which is the least push constant space that Vulkan
    // guarantees.
    float matrices[2][16];
    std::memcpy(matrices[0], kIdentity, sizeof(kIdentity));
    std::memcpy(matrices[1], kIdentity, sizeof(kIdentity));
    vkCmdBeginRendering(commands, &rendering);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, xr.m_pipelines[0]);
    // Viewport and scissor do not carry over from one command buffer to the next, so each frame
    // sets them again.
    vkCmdSetViewport(commands, 0, 1, &viewport);
    vkCmdSetScissor(commands, 0, 1, &scissor);
    vkCmdBindVertexBuffers(commands, 0, 1, &buffer, &vertexOffset);
    vkCmdBindIndexBuffer(commands, buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdPushConstants(commands, xr.m_pipelineLayout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(matrices), matrices);
    vkCmdDrawIndexed(commands, uint32_t(std::size(kQuadIndices)), 1, 0, 0, 0);
    vkCmdEndRendering(commands);
    vkEndCommandBuffer(commands);
}

// Runs once, before the first submission: the quad never changes, so the loop measures no upload
// work.
void fillUploadBuffers(const XrContext& xr) {
    for (const BufferAllocation& buffer : xr.m_uploadBuffers) {
        void* mapped = nullptr;
        if (vkMapMemory(g_app.vulkanContext->device, buffer.memory, 0, kUploadBufferBytes, 0, &mapped) != VK_SUCCESS)
            std::exit(1);
        std::memcpy(mapped, kQuadIndices, sizeof(kQuadIndices));
        std::memcpy(static_cast<uint8_t*>(mapped) + sizeof(kQuadIndices), kQuad, sizeof(kQuad));
        vkUnmapMemory(g_app.vulkanContext->device, buffer.memory);
    }
}

}  // namespace

// Sets up the device and the headset objects without a runtime, then keeps submitting the same
// frame, reusing the slots in turn, and prints the mean time. Frames overlap on the GPU, so the
// result is the time between finished frames under full load, not the latency of one.
int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
    const uint32_t size = argc > 2 ? uint32_t(std::atoi(argv[2])) : 1024;
    const uint32_t samples = argc > 3 ? uint32_t(std::atoi(argv[3])) : 1;
    reserveMemory(40, 40);
    createVulkanInstance(nullptr);
    createVulkanDevice(VK_NULL_HANDLE, nullptr);
    setUpDesktopRenderer();
    const VkDevice device = g_app.vulkanContext->device;
    if (device == VK_NULL_HANDLE) return 1;

    // The fields that describe the target are set by hand here. They must be in place before the
    // create calls below, which take them from this record.
    XrContext& xr = *g_app.xrContext;
    xr.m_width = size;
    xr.m_height = size;
    xr.m_colorFormat = kColourFormat;
    xr.m_depthFormat = kDepthFormat;
    xr.m_sampleCount = samples;
    createHeadsetPipelineLayout(&xr);
    createHeadsetPipelines(&xr);
    createHeadsetCommandBuffers(&xr);
    createUploadBuffers(&xr);
    fillUploadBuffers(xr);
    // Vulkan's sample count flags have the value of the count itself, 4 for four samples, so a
    // cast is enough as long as the argument is a power of two that the device supports.
    const auto sampleBits = static_cast<VkSampleCountFlagBits>(samples);
    ImageAllocation colour[kHeadsetImageSlots];
    for (ImageAllocation& layers : colour) {
        // Nothing here copies from or samples these images; the extra usages are kept because they
        // can change how a driver lays out an image, and so what drawing to it costs.
        layers = createLayers(
            kColourFormat,
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
            VK_IMAGE_ASPECT_COLOR_BIT, size, sampleBits);
    }
    // One depth image serves all slots, since its contents never outlive a pass. The transient
    // usage allows only attachment uses, so it could not be sampled or copied.
    ImageAllocation depth = createLayers(
        kDepthFormat, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT,
        VK_IMAGE_ASPECT_DEPTH_BIT, size, sampleBits);
    // The fences start signalled, so the first wait on each slot returns at once instead of
    // blocking forever on work that was never submitted.
    const VkFenceCreateInfo fenceInfo{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO,
                                      .flags = VK_FENCE_CREATE_SIGNALED_BIT};
    VkFence fences[kHeadsetImageSlots] = {};
    for (VkFence& fence : fences) {
        if (vkCreateFence(device, &fenceInfo, nullptr, &fence) != VK_SUCCESS) return 1;
    }

    auto start = std::chrono::steady_clock::now();
    for (int frame = 0; frame < kWarmUp + frames; ++frame) {
        if (frame == kWarmUp) start = std::chrono::steady_clock::now();
        const uint32_t slot = uint32_t(frame) % kHeadsetImageSlots;
        // This wait limits the frames in flight to the number of slots. The reset must come after
        // it and before the submit, which needs an unsignalled fence.
        vkWaitForFences(device, 1, &fences[slot], VK_TRUE, UINT64_MAX);
        vkResetFences(device, 1, &fences[slot]);
        recordFrame(xr, slot, colour[slot], depth);
        const VkSubmitInfo submit{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                                  .commandBufferCount = 1,
                                  .pCommandBuffers = &xr.m_commandBuffers[slot]};
        vkQueueSubmit(g_app.vulkanContext->graphicsQueue, 1, &submit, fences[slot]);
    }
    // Submitting returns before the GPU has finished, so the last frames are waited for before the
    // clock is read.
    vkWaitForFences(device, kHeadsetImageSlots, fences, VK_TRUE, UINT64_MAX);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("floor_ms_per_frame %.3f\n", ms / frames);

    // The GPU must be idle before anything it used is destroyed. The shared renderer goes last,
    // because the calls before it still need the device.
    vkDeviceWaitIdle(device);
    for (VkFence fence : fences) vkDestroyFence(device, fence, nullptr);
    for (ImageAllocation& layers : colour) destroyImageAllocation(device, &layers);
    destroyImageAllocation(device, &depth);
    destroyHeadsetRenderer(&xr);
    destroyRenderer();
    return 0;
}
