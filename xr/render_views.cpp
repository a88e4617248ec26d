#include "xr/render_views.h"

#include <cstring>

#include "core/memory.h"
#include "tracking/scene.h"
#include "xr/headset_renderer.h"
#include "xr/image_wait.h"
#include "xr/input.h"
#include "xr/view_matrix.h"
#include "xr/xr_report.h"

namespace {

constexpr VkClearColorValue kClearColour{{0.1f, 0.1f, 0.1f, 1.0f}};
constexpr uint32_t kViewMaskBothEyes = 0b11;
constexpr XrViewStateFlags kViewsLocated = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT;
constexpr uint32_t kMatrixBytes = sizeof(Matrix4) * kEyeCount;  // the vertex stage's push range, 0-127
static_assert(kMatrixBytes == 128);
static_assert(uint64_t{kSceneIndexCapacity} * sizeof(uint32_t) + uint64_t{kSceneVertexCapacity} * sizeof(Vertex) <=
              kUploadBufferBytes);

// Everything a draw into image `index` uses; a step that failed at set-up
// left one of them null, and then the frame draws nothing.
bool canDraw(const XrContext* xr, uint32_t index) {
    const BufferAllocation& upload = xr->m_uploadBuffers[index];
    return xr->m_appSpace != XR_NULL_HANDLE && xr->m_swapchainImages[index].view != VK_NULL_HANDLE &&
           xr->m_depth != VK_NULL_HANDLE && xr->m_depthView != VK_NULL_HANDLE && xr->m_pipelines[0] != VK_NULL_HANDLE &&
           xr->m_pipelineLayout != VK_NULL_HANDLE && xr->m_commandPools[index] != VK_NULL_HANDLE &&
           xr->m_commandBuffers[index] != VK_NULL_HANDLE && xr->m_drawFences[index] != VK_NULL_HANDLE &&
           upload.buffer != VK_NULL_HANDLE && upload.memory != VK_NULL_HANDLE &&
           g_app.vulkanContext->graphicsQueue != VK_NULL_HANDLE;
}

// True once the image is ours to draw into. Drawing into (or releasing) an
// image the runtime has not handed over would race its compositor and put
// the program one image off the runtime for the rest of the run.
bool waitImage(XrContext* xr) {
    const XrSwapchainImageWaitInfo info{
        .type = XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO, .next = nullptr, .timeout = XR_INFINITE_DURATION};
    XrResult result = XR_TIMEOUT_EXPIRED;
    for (int attempt = 0; attempt < kImageWaitTries && result == XR_TIMEOUT_EXPIRED; ++attempt) {
        result = xrWaitSwapchainImage(xr->m_swapchain, &info);
    }
    return !reportFrameCall(xr, FrameCall::waitImage, result, result == XR_TIMEOUT_EXPIRED || XR_FAILED(result));
}

// The frame's image: the one still unwaited from an earlier frame, else a
// newly acquired one. False when there is none.
bool takeImage(XrContext* xr, uint32_t* index) {
    if (xr->m_imageUnwaited == 1) {
        *index = xr->m_unwaitedImage;
        return true;
    }
    const XrResult result = xrAcquireSwapchainImage(xr->m_swapchain, nullptr, index);
    // After a failed acquire the index means nothing and no image is ours.
    if (reportFrameCallFailure(xr, FrameCall::acquireImage, result)) return false;
    xr->m_imageUnwaited = 1;
    xr->m_unwaitedImage = *index;
    return true;
}

bool releaseImage(XrContext* xr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const XrResult result = xrReleaseSwapchainImage(xr->m_swapchain, nullptr);
        if (!reportFrameCallFailure(xr, FrameCall::releaseImage, result)) return true;
        if (isLoss(result)) return false;
    }
    return false;
}

bool locateEyes(XrContext* xr, XrTime displayTime, FixedArray<XrView>* views) {
    const XrViewLocateInfo info{
        .type = XR_TYPE_VIEW_LOCATE_INFO,
        .next = nullptr,
        .viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
        .displayTime = displayTime,
        .space = xr->m_appSpace,
    };
    XrViewState state{};
    state.type = XR_TYPE_VIEW_STATE;
    uint32_t count = 0;
    // Zero-filled eye poses are no poses at all: a frame whose views could
    // not all be located is not submitted.
    if (reportFrameCallFailure(xr, FrameCall::locateViews,
                               xrLocateViews(xr->m_session, &info, &state, kEyeCount, &count, views->data()))) {
        return false;
    }
    // While the headset is not tracked the runtime's poses are garbage that
    // OpenXR forbids reading: the frame is not drawn and the test waits.
    return count == kEyeCount && (state.viewStateFlags & kViewsLocated) == kViewsLocated;
}

void fillLayer(XrContext* xr, FixedArray<XrView>& views) {
    for (uint32_t eye = 0; eye < kEyeCount; ++eye) {
        xr->m_projectionViews[eye] = XrCompositionLayerProjectionView{
            .type = XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW,
            .next = nullptr,
            .pose = views.at(eye)->pose,
            .fov = views.at(eye)->fov,
            .subImage = {.swapchain = xr->m_swapchain,
                         .imageRect = {{0, 0}, {static_cast<int32_t>(xr->m_width), static_cast<int32_t>(xr->m_height)}},
                         .imageArrayIndex = eye},
        };
    }
    xr->m_projectionLayer = XrCompositionLayerProjection{
        .type = XR_TYPE_COMPOSITION_LAYER_PROJECTION,
        .next = nullptr,
        .layerFlags = 0,
        .space = xr->m_appSpace,
        .viewCount = kEyeCount,
        .views = xr->m_projectionViews,
    };
}

// The slot's last draw is done: its upload buffer and command pool are ours
// again. The runtime's image wait does not say so; it promises only that
// the compositor is done with the image.
bool waitForSlot(XrContext* xr, uint32_t index) {
    if (vkWaitForFences(g_app.vulkanContext->device, 1, &xr->m_drawFences[index], VK_TRUE, UINT64_MAX) != VK_SUCCESS) {
        xr->m_drawFailureBox = u"vkWaitForFences";
        return false;
    }
    return true;
}

// Indices from byte 0, the vertices right after them.
bool upload(XrContext* xr, uint32_t index, MeshBuilder& mesh) {
    const VkDevice device = g_app.vulkanContext->device;
    const VkDeviceMemory memory = xr->m_uploadBuffers[index].memory;
    void* mapped = nullptr;
    if (vkMapMemory(device, memory, 0, kUploadBufferBytes, 0, &mapped) != VK_SUCCESS) {
        xr->m_drawFailureBox = u"vkMapMemory";
        return false;
    }
    const size_t indexBytes = size_t{mesh.indices.size()} * sizeof(uint32_t);
    std::memcpy(mapped, mesh.indices.data(), indexBytes);
    std::memcpy(static_cast<uint8_t*>(mapped) + indexBytes, mesh.vertices.data(),
                size_t{mesh.vertices.size()} * sizeof(Vertex));
    vkUnmapMemory(device, memory);
    return true;
}

// All frames share the one depth image, and its content is not kept: each
// frame takes it from undefined once the previous frame's depth tests are
// done with it.
void transitionDepth(const XrContext* xr, VkCommandBuffer commands) {
    constexpr VkPipelineStageFlags kDepthStages =
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    const VkImageMemoryBarrier barrier{
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
        .pNext = nullptr,
        .srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
        .dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
        .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        .newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = xr->m_depth,
        .subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, kEyeCount},
    };
    vkCmdPipelineBarrier(commands, kDepthStages, kDepthStages, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void recordDraw(const XrContext* xr, uint32_t index, uint32_t indexCount, const Matrix4 (&matrices)[kEyeCount]) {
    const VkCommandBuffer commands = xr->m_commandBuffers[index];
    const VkExtent2D extent{xr->m_width, xr->m_height};
    const VkRenderingAttachmentInfo colour{
        .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
        .pNext = nullptr,
        .imageView = xr->m_swapchainImages[index].view,
        .imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
        .resolveMode = VK_RESOLVE_MODE_NONE,
        .resolveImageView = VK_NULL_HANDLE,
        .resolveImageLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
        .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
        .clearValue = {.color = kClearColour},
    };
    const VkRenderingAttachmentInfo depth{
        .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
        .pNext = nullptr,
        .imageView = xr->m_depthView,
        .imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
        .resolveMode = VK_RESOLVE_MODE_NONE,
        .resolveImageView = VK_NULL_HANDLE,
        .resolveImageLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
        .storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
        .clearValue = {.depthStencil = {0.0f, 0}},
    };
    const VkRenderingInfo rendering{
        .sType = VK_STRUCTURE_TYPE_RENDERING_INFO,
        .pNext = nullptr,
        .flags = 0,
        .renderArea = {{0, 0}, extent},
        .layerCount = kEyeCount,
        .viewMask = kViewMaskBothEyes,
        .colorAttachmentCount = 1,
        .pColorAttachments = &colour,
        .pDepthAttachment = &depth,
        .pStencilAttachment = nullptr,
    };
    const VkBuffer buffer = xr->m_uploadBuffers[index].buffer;
    const VkDeviceSize vertexOffset = VkDeviceSize{indexCount} * sizeof(uint32_t);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(xr->m_width), static_cast<float>(xr->m_height),
                              0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, extent};

    transitionDepth(xr, commands);
    vkCmdBeginRendering(commands, &rendering);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, xr->m_pipelines[0]);
    vkCmdSetViewport(commands, 0, 1, &viewport);
    vkCmdSetScissor(commands, 0, 1, &scissor);
    vkCmdBindVertexBuffers(commands, 0, 1, &buffer, &vertexOffset);
    vkCmdBindIndexBuffer(commands, buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdPushConstants(commands, xr->m_pipelineLayout, VK_SHADER_STAGE_VERTEX_BIT, 0, kMatrixBytes, matrices);
    vkCmdDrawIndexed(commands, indexCount, 1, 0, 0, 0);
    vkCmdEndRendering(commands);
}

// A command buffer that could not be begun or ended is not submitted, and
// an image whose draw was not submitted is not shown.
bool recordAndSubmit(XrContext* xr, uint32_t index, uint32_t indexCount, const Matrix4 (&matrices)[kEyeCount]) {
    const VulkanContext& vk = *g_app.vulkanContext;
    const VkCommandBuffer commands = xr->m_commandBuffers[index];
    vkResetCommandPool(vk.device, xr->m_commandPools[index], 0);
    const VkCommandBufferBeginInfo begin{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .pNext = nullptr,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
        .pInheritanceInfo = nullptr,
    };
    if (vkBeginCommandBuffer(commands, &begin) != VK_SUCCESS) {
        xr->m_drawFailureBox = u"vkBeginCommandBuffer";
        return false;
    }
    recordDraw(xr, index, indexCount, matrices);
    if (vkEndCommandBuffer(commands) != VK_SUCCESS) {
        xr->m_drawFailureBox = u"vkEndCommandBuffer";
        return false;
    }
    const VkSubmitInfo submit{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
        .pNext = nullptr,
        .waitSemaphoreCount = 0,
        .pWaitSemaphores = nullptr,
        .pWaitDstStageMask = nullptr,
        .commandBufferCount = 1,
        .pCommandBuffers = &commands,
        .signalSemaphoreCount = 0,
        .pSignalSemaphores = nullptr,
    };
    // Unsignalled only from here until the draw is done; a draw not submitted
    // ends the headset's drawing, so the fence is not waited on again.
    const VkFence done = xr->m_drawFences[index];
    if (vkResetFences(vk.device, 1, &done) != VK_SUCCESS) {
        xr->m_drawFailureBox = u"vkResetFences";
        return false;
    }
    if (vkQueueSubmit(vk.graphicsQueue, 1, &submit, done) != VK_SUCCESS) {
        xr->m_drawFailureBox = u"vkQueueSubmit";
        return false;
    }
    return true;
}

// The hands, the scene with the test's step, the matrices, the upload and
// the draw. True when the draw was submitted; false only after a Vulkan
// failure, whose box is left to the end of the frame.
bool drawScene(XrContext* xr, uint32_t index, XrTime displayTime, FixedArray<XrView>& views, InputSnapshot* input) {
    MeshBuilder mesh;
    mesh.vertices.init(kSceneVertexCapacity);
    mesh.indices.init(kSceneIndexCapacity);
    locateHands(xr, displayTime, input);
    buildScene(*input, &mesh);
    const Matrix4 matrices[kEyeCount] = {eyeMatrix(views.at(0)->pose, views.at(0)->fov),
                                         eyeMatrix(views.at(1)->pose, views.at(1)->fov)};
    const bool drawn =
        waitForSlot(xr, index) && upload(xr, index, mesh) && recordAndSubmit(xr, index, mesh.indices.size(), matrices);
    mesh.indices.release();
    mesh.vertices.release();
    return drawn;
}

}  // namespace

bool renderViews(XrContext* xr, XrTime displayTime, InputSnapshot* input, bool* stepped) {
    *stepped = false;
    // After a Vulkan failure the device may be gone: the headset is shown
    // nothing more, and the box has said why once.
    if (xr->m_swapchain == XR_NULL_HANDLE || xr->m_headsetDrawFailed == 1) return false;
    uint32_t index = 0;
    if (!takeImage(xr, &index) || !waitImage(xr)) return false;
    xr->m_imageUnwaited = 0;
    bool layerReady = false;
    // An image past the kept slots has no resources of its own: it is handed
    // back undrawn.
    if (index < xr->m_swapchainImageCount && canDraw(xr, index)) {
        FixedArray<XrView> views;
        views.init(kEyeCount);
        views.clear();
        views.count = kEyeCount;
        for (uint32_t eye = 0; eye < kEyeCount; ++eye) views.at(eye)->type = XR_TYPE_VIEW;
        if (locateEyes(xr, displayTime, &views)) {
            fillLayer(xr, views);
            *stepped = true;
            layerReady = drawScene(xr, index, displayTime, views, input);
            if (!layerReady) xr->m_headsetDrawFailed = 1;
        }
        views.release();
    }
    return releaseImage(xr) && layerReady;
}
