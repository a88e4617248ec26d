/*
 * Draws one call into freshly made Vulkan images and hands the texels back as bytes for tests to
 * inspect. SetUp clears the global state and turns validation on; TearDown destroys the renderer,
 * then checks the validation messages and the scratch arena. In between, startRenderer has to run
 * before anything that uses the device in the global Vulkan context. drawOffscreen then creates
 * the images, writes the geometry, records and submits one command buffer, waits for it, copies
 * the result out and frees what it made.
 */
#include "tests/support/renderer_fixture.h"

#include <cmath>
#include <cstring>

#include "app/globals.h"
#include "platform/startup_window.h"
#include "render/desktop_swapchain.h"
#include "render/memory.h"
#include "render/pipelines.h"
#include "render/renderer.h"
#include "render/shutdown.h"
#include "render/textures.h"
#include "render/vulkan_device.h"
#include "tests/support/shaders/probe_ids.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/vulkan_validation.h"

namespace render_test {

namespace {

// A software renderer on a loaded machine is slow, never this slow.
constexpr uint64_t kFenceTimeoutNanoseconds = 120ull * 1000 * 1000 * 1000;

// The read-back size and the texel stride both come from here. Each format not listed counts as 4
// bytes, so a colour format of another size needs its own case.
uint32_t texelBytesOf(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R32G32B32A32_SFLOAT:
            return 16;
        default:
            return 4;
    }
}

// A failed Vulkan call is noted as a test failure and the function goes on. The caller owns the
// image, its memory and its view.
ImageAllocation createImage(const OffscreenTarget& target, VkFormat format, VkImageUsageFlags usage,
                            VkSampleCountFlagBits samples, VkImageAspectFlags aspect) {
    VulkanContext& vk = *g_app.vulkanContext;
    ImageAllocation allocation{};
    const VkImageCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = format,
        .extent = {target.width, target.height, 1},
        .mipLevels = 1,
        .arrayLayers = target.layers,
        .samples = samples,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = usage,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    EXPECT_EQ(vkCreateImage(vk.device, &info, nullptr, &allocation.image), VK_SUCCESS);
    allocateImageMemory(allocation.image, &allocation);
    // Made after the memory, since Vulkan wants an image bound to memory before a view of it is
    // created. The view covers all layers, as an array when there is more than one.
    const VkImageViewCreateInfo view = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .image = allocation.image,
        .viewType = target.layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D,
        .format = format,
        .subresourceRange = {aspect, 0, 1, 0, target.layers},
    };
    EXPECT_EQ(vkCreateImageView(vk.device, &view, nullptr, &allocation.view), VK_SUCCESS);
    return allocation;
}

// Covers mip level 0 and the first `layers` layers. The ignored queue families mean that ownership
// does not change, only layout and access.
void barrier(VkCommandBuffer commands, VkImage image, VkImageAspectFlags aspect, uint32_t layers, VkImageLayout from,
             VkImageLayout to, VkAccessFlags fromAccess, VkAccessFlags toAccess, VkPipelineStageFlags fromStage,
             VkPipelineStageFlags toStage) {
    const VkImageMemoryBarrier b = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
        .srcAccessMask = fromAccess,
        .dstAccessMask = toAccess,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {aspect, 0, 1, 0, layers},
    };
    vkCmdPipelineBarrier(commands, fromStage, toStage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// The draw's geometry written the way a headset frame writes it.
void writeGeometry(const DrawCall& draw) {
    // A draw without vertices uses no geometry buffer, so there is nothing to map.
    if (draw.vertices.empty()) return;
    void* mapped = nullptr;
    ASSERT_EQ(vkMapMemory(g_app.vulkanContext->device, draw.geometry.memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    uint8_t* bytes = static_cast<uint8_t*>(mapped);
    // Indices come first and vertices follow directly: 6 indices of 4 bytes put the first vertex
    // at byte 24. recordDraw computes the same offset, so the two must change together.
    std::memcpy(bytes, draw.indices.data(), draw.indices.size() * sizeof(uint32_t));
    std::memcpy(bytes + draw.indices.size() * sizeof(uint32_t), draw.vertices.data(),
                draw.vertices.size() * sizeof(Vertex));
    // Nothing is flushed before the unmap, so the geometry memory has to be host-coherent.
    vkUnmapMemory(g_app.vulkanContext->device, draw.geometry.memory);
}

void recordDraw(VkCommandBuffer commands, const OffscreenTarget& target, const DrawCall& draw) {
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, draw.pipeline);
    const VkViewport viewport = {0, 0, float(target.width), float(target.height), 0, 1};
    const VkRect2D scissor = {{0, 0}, {target.width, target.height}};
    // A pipeline with dynamic viewport and scissor, such as the one from createFullscreenPipeline,
    // has no values of its own, so both must be set before the draw.
    vkCmdSetViewport(commands, 0, 1, &viewport);
    vkCmdSetScissor(commands, 0, 1, &scissor);
    // Each block goes to its own stages and offset, so one draw can fill several ranges of the
    // layout.
    for (const PushConstants& push : draw.pushes) {
        vkCmdPushConstants(commands, draw.layout, push.stages, push.offset, uint32_t(push.bytes.size()),
                           push.bytes.data());
    }
    if (draw.descriptorSet != VK_NULL_HANDLE) {
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, draw.layout, 0, 1, &draw.descriptorSet, 0,
                                nullptr);
    }
    // Without vertices, one triangle is drawn with no buffers bound; the vertex shader has to make
    // its positions from the vertex index.
    if (draw.vertices.empty()) {
        vkCmdDraw(commands, 3, 1, 0, 0);
        return;
    }
    const VkDeviceSize vertexOffset = draw.indices.size() * sizeof(uint32_t);
    vkCmdBindIndexBuffer(commands, draw.geometry.buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdBindVertexBuffers(commands, 0, 1, &draw.geometry.buffer, &vertexOffset);
    vkCmdDrawIndexed(commands, uint32_t(draw.indices.size()), 1, 0, 0, 0);
}

}  // namespace

// Returns what the start-up printed. The device needs the instance and the desktop set-up needs
// the device, so the order is fixed. SetUp does not call this; a test does so itself when it needs
// a renderer.
std::string startRenderer() {
    return qmx_test::captureStandardOutput([] {
        // No runtime is asked: the start-up as it runs without one.
        createVulkanInstance(nullptr);
        createVulkanDevice(VK_NULL_HANDLE, nullptr);
        setUpDesktopRenderer();
    });
}

void RendererTest::SetUp() {
    // The memory is reserved once and kept for later tests, which is why the structures are reset
    // one by one below.
    if (g_app.shortArena == nullptr) reserveMemory(40, 40);
    *g_app.startupWindow = {};
    *g_app.vulkanContext = {};
    *g_app.memoryProperties = {};
    *g_app.xrContext = {};
    *g_app.textureTable = {};
    // Has to come before startRenderer, as Vulkan layers are chosen when the instance is created.
    qmx_test::enableVulkanValidation();
    // Taken last, so that TearDown measures only what the test itself leaves in the arena.
    shortTopAtStart = g_app.shortArena->top;
}

void RendererTest::TearDown() {
    // Read before destroyRenderer, after which the handle may no longer tell whether the test made
    // an instance.
    const bool instanceMade = vk().instance != VK_NULL_HANDLE;
    destroyRenderer();
    if (instanceMade) {
        // Read after the destruction, so that messages about objects still alive at that point
        // count as well.
        EXPECT_EQ(qmx_test::vulkanValidationMessages(), "");
    }
    EXPECT_EQ(g_app.shortArena->top, shortTopAtStart) << "every scratch block is given back";
}

namespace {

// The draw's images, and the buffer the colour image is copied into.
struct OffscreenImages {
    ImageAllocation color;  // single-sampled: what is read back
    // Stays null for a single-sampled target; recordOffscreenFrame decides by this whether to
    // resolve.
    ImageAllocation multisampled;
    ImageAllocation depth;
    BufferAllocation readback;
    uint64_t readbackBytes;
};

OffscreenImages createOffscreenImages(const OffscreenTarget& target) {
    VulkanContext& vk = *g_app.vulkanContext;
    OffscreenImages images{};
    // The transfer usage is for the copy into the read-back buffer. The multisampled image goes
    // without it, as only its resolved form is copied.
    images.color =
        createImage(target, target.colorFormat, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                    VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    if (target.samples != VK_SAMPLE_COUNT_1_BIT) {
        images.multisampled = createImage(target, target.colorFormat, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                          target.samples, VK_IMAGE_ASPECT_COLOR_BIT);
    }
    // Takes the target's sample count, because depth and the colour image drawn into must agree on
    // it.
    images.depth = createImage(target, target.depthFormat, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, target.samples,
                               VK_IMAGE_ASPECT_DEPTH_BIT);
    // A 64 by 32 target with 2 layers of 4-byte texels needs 16384 bytes. The first factor is
    // widened so that the product is computed in 64 bits.
    images.readbackBytes = uint64_t{target.width} * target.height * target.layers * texelBytesOf(target.colorFormat);
    const VkBufferCreateInfo bufferInfo = {
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = images.readbackBytes,
        .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    EXPECT_EQ(vkCreateBuffer(vk.device, &bufferInfo, nullptr, &images.readback.buffer), VK_SUCCESS);
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(vk.device, images.readback.buffer, &requirements);
    // Host-visible memory is what lets drawOffscreen map the buffer; coherent memory needs no
    // explicit invalidation of the mapped range.
    const VkMemoryAllocateInfo allocate = {
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = requirements.size,
        .memoryTypeIndex = findMemoryType(requirements.memoryTypeBits,
                                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
    };
    EXPECT_EQ(vkAllocateMemory(vk.device, &allocate, nullptr, &images.readback.memory), VK_SUCCESS);
    vkBindBufferMemory(vk.device, images.readback.buffer, images.readback.memory, 0);
    return images;
}

// The queue must be done with the images and the buffer before they are destroyed, so this belongs
// after submitAndWait.
void destroyOffscreenImages(OffscreenImages* images) {
    const VkDevice device = g_app.vulkanContext->device;
    destroyBufferAllocation(device, &images->readback);
    destroyImageAllocation(device, &images->depth);
    destroyImageAllocation(device, &images->multisampled);
    destroyImageAllocation(device, &images->color);
}

// Cleared attachments, the draw (resolved when multisampled), then the
// colour image copied, layer after layer, into the read-back buffer.
void recordOffscreenFrame(VkCommandBuffer commands, const OffscreenTarget& target, const OffscreenImages& images,
                          const DrawCall& draw) {
    const bool resolve = images.multisampled.image != VK_NULL_HANDLE;
    // One mask serves both kinds of attachment: colour is cleared and written at the output stage,
    // depth at the early and late fragment tests.
    const VkPipelineStageFlags attachmentStages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                                  VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                                  VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    // The single-sampled image needs the attachment layout even when it is only the resolve
    // target. Starting from the undefined layout drops old contents, which the clear or the
    // resolve replaces anyway.
    for (VkImage image : {images.color.image, images.multisampled.image}) {
        if (image == VK_NULL_HANDLE) continue;
        barrier(commands, image, VK_IMAGE_ASPECT_COLOR_BIT, target.layers, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, attachmentStages);
    }
    barrier(commands, images.depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, target.layers, VK_IMAGE_LAYOUT_UNDEFINED,
            VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, 0, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, attachmentStages);

    // With multisampling the draw goes to the multisampled image and its samples are averaged into
    // the single-sampled one; otherwise it goes there directly. The clear to 0 means that texels
    // the draw leaves alone read back as zero.
    const VkRenderingAttachmentInfo colorAttachment = {
        .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
        .imageView = resolve ? images.multisampled.view : images.color.view,
        .imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
        .resolveMode = resolve ? VK_RESOLVE_MODE_AVERAGE_BIT : VK_RESOLVE_MODE_NONE,
        .resolveImageView = resolve ? images.color.view : VK_NULL_HANDLE,
        .resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
        .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
        .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
        .clearValue = {.color = {{0.0f, 0.0f, 0.0f, 0.0f}}},
    };
    // Nearer surfaces have greater depth: the depth starts at 0.
    const VkRenderingAttachmentInfo depthAttachment = {
        .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
        .imageView = images.depth.view,
        .imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
        .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
        .storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
        .clearValue = {.depthStencil = {0.0f, 0}},
    };
    // With a non-zero view mask Vulkan ignores the layer count and draws once for each set bit,
    // into the layer of that number: mask 3 fills layers 0 and 1. The pipeline must have been made
    // with the same mask.
    const VkRenderingInfo rendering = {
        .sType = VK_STRUCTURE_TYPE_RENDERING_INFO,
        .renderArea = {{0, 0}, {target.width, target.height}},
        .layerCount = target.renderingLayers,
        .viewMask = target.viewMask,
        .colorAttachmentCount = 1,
        .pColorAttachments = &colorAttachment,
        .pDepthAttachment = &depthAttachment,
    };
    vkCmdBeginRendering(commands, &rendering);
    recordDraw(commands, target, draw);
    vkCmdEndRendering(commands);

    // The copy has to wait for the colour writes. A resolve also happens at the colour output
    // stage, so this covers both ways of drawing.
    barrier(commands, images.color.image, VK_IMAGE_ASPECT_COLOR_BIT, target.layers,
            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Offset and row length stay 0, which packs the texels tightly. In a 64 by 32 target with
    // 4-byte texels, layer 1 starts at byte 8192.
    const VkBufferImageCopy region = {
        .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, target.layers},
        .imageExtent = {target.width, target.height, 1},
    };
    vkCmdCopyImageToBuffer(commands, images.color.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, images.readback.buffer,
                           1, &region);
}

// One submission, waited for with a fence.
void submitAndWait(VkCommandBuffer commands) {
    VulkanContext& vk = *g_app.vulkanContext;
    VkFence fence = VK_NULL_HANDLE;
    const VkFenceCreateInfo fenceInfo = {.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vkCreateFence(vk.device, &fenceInfo, nullptr, &fence);
    const VkSubmitInfo submit = {
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
        .commandBufferCount = 1,
        .pCommandBuffers = &commands,
    };
    EXPECT_EQ(vkQueueSubmit(vk.graphicsQueue, 1, &submit, fence), VK_SUCCESS);
    // The limit of 120 seconds makes a stuck queue a test failure instead of an endless wait.
    EXPECT_EQ(vkWaitForFences(vk.device, 1, &fence, VK_TRUE, kFenceTimeoutNanoseconds), VK_SUCCESS)
        << "the draw did not finish on the queue";
    vkDestroyFence(vk.device, fence, nullptr);
}

}  // namespace

// The images, the read-back buffer and the command buffer live for this call only. The pipeline,
// geometry, descriptor set and pool stay the caller's, and the pool must belong to the graphics
// queue's family.
Readback drawOffscreen(const OffscreenTarget& target, const DrawCall& draw, VkCommandPool pool) {
    VulkanContext& vk = *g_app.vulkanContext;
    OffscreenImages images = createOffscreenImages(target);
    // Done before the submission, which makes earlier host writes visible to the device without a
    // barrier of its own.
    writeGeometry(draw);

    VkCommandBuffer commands = VK_NULL_HANDLE;
    const VkCommandBufferAllocateInfo commandInfo = {
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .commandPool = pool,
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = 1,
    };
    EXPECT_EQ(vkAllocateCommandBuffers(vk.device, &commandInfo, &commands), VK_SUCCESS);
    const VkCommandBufferBeginInfo begin = {.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                            .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    vkBeginCommandBuffer(commands, &begin);
    recordOffscreenFrame(commands, target, images, draw);
    vkEndCommandBuffer(commands);
    submitAndWait(commands);

    Readback readback;
    readback.texelBytes = texelBytesOf(target.colorFormat);
    void* mapped = nullptr;
    // Mapped only after the wait, when the copy has been made. If mapping fails, `bytes` stays
    // empty, so a test should check its size before indexing.
    if (vkMapMemory(vk.device, images.readback.memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS) {
        const uint8_t* first = static_cast<const uint8_t*>(mapped);
        // Copied out, because the buffer is destroyed before the function returns.
        readback.bytes.assign(first, first + images.readbackBytes);
        vkUnmapMemory(vk.device, images.readback.memory);
    }
    vkFreeCommandBuffers(vk.device, pool, 1, &commands);
    destroyOffscreenImages(&images);
    return readback;
}

// The view mask of 0 makes this pipeline one for rendering without multiview, and it uses the
// renderer's shared layout.
VkPipeline createProbePipeline(VkFormat colorFormat, VkFormat depthFormat,
                               VkPipelineShaderStageCreateInfo (&stages)[2]) {
    return createFullscreenPipeline({kFullscreenVertexShader, kTexelProbeFragmentShader, colorFormat, depthFormat, 0,
                                     g_app.vulkanContext->pipelineLayout},
                                    stages);
}

// The loaded stages are left in `stages` and not released here; the caller keeps them along with
// the pipeline.
VkPipeline createFullscreenPipeline(const FullscreenProgram& program, VkPipelineShaderStageCreateInfo (&stages)[2]) {
    VulkanContext& vk = *g_app.vulkanContext;
    loadShaderStage(program.vertexShader, VK_SHADER_STAGE_VERTEX_BIT, &stages[0]);
    loadShaderStage(program.fragmentShader, VK_SHADER_STAGE_FRAGMENT_BIT, &stages[1]);
    // Takes the place of a render pass. Its formats and view mask must match the target given to
    // drawOffscreen, which always binds a depth attachment.
    const VkPipelineRenderingCreateInfo rendering = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO,
        .viewMask = program.viewMask,
        .colorAttachmentCount = 1,
        .pColorAttachmentFormats = &program.colorFormat,
        .depthAttachmentFormat = program.depthFormat,
    };
    // No vertex buffers are described, which fits the draw of three vertices that recordDraw makes
    // when a call has none.
    const VkPipelineVertexInputStateCreateInfo vertexInput = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    const VkPipelineInputAssemblyStateCreateInfo inputAssembly = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
        .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    // Only the counts are fixed here; the rectangles are dynamic, and recordDraw sets them.
    const VkPipelineViewportStateCreateInfo viewport = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, .viewportCount = 1, .scissorCount = 1};
    // Culling is off, so the winding of the triangle the shader makes does not matter.
    const VkPipelineRasterizationStateCreateInfo rasterization = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
        .polygonMode = VK_POLYGON_MODE_FILL,
        .cullMode = VK_CULL_MODE_NONE,
        .lineWidth = 1.0f};
    // Fixed at one sample, so the target must be single-sampled too.
    const VkPipelineMultisampleStateCreateInfo multisample = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
        .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT};
    // Left at zero, which turns depth testing and writing off: the triangle covers its texels
    // whatever the depth image holds.
    const VkPipelineDepthStencilStateCreateInfo depthStencil = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // Blending is off and all four channels are written, so the shader's output lands unmixed,
    // alpha included.
    const VkPipelineColorBlendAttachmentState blend = {.colorWriteMask = 0xF};
    const VkPipelineColorBlendStateCreateInfo colorBlend = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
        .attachmentCount = 1,
        .pAttachments = &blend};
    const VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    const VkPipelineDynamicStateCreateInfo dynamic = {.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO,
                                                      .dynamicStateCount = 2,
                                                      .pDynamicStates = dynamicStates};
    const VkGraphicsPipelineCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
        .pNext = &rendering,
        .stageCount = 2,
        .pStages = stages,
        .pVertexInputState = &vertexInput,
        .pInputAssemblyState = &inputAssembly,
        .pViewportState = &viewport,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &multisample,
        .pDepthStencilState = &depthStencil,
        .pColorBlendState = &colorBlend,
        .pDynamicState = &dynamic,
        .layout = program.layout,
    };
    VkPipeline pipeline = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateGraphicsPipelines(vk.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline), VK_SUCCESS);
    return pipeline;
}

// The image has to be in the shader-read layout by the time the draw runs, and the set must not be
// in use by commands still pending. Only binding 1 is written.
void bindTexture(VkDescriptorSet set, VkImageView view, VkSampler sampler) {
    const VkDescriptorImageInfo image = {
        .sampler = sampler, .imageView = view, .imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkWriteDescriptorSet write = {
        .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
        .dstSet = set,
        .dstBinding = 1,
        .descriptorCount = 1,
        .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
        .pImageInfo = &image,
    };
    vkUpdateDescriptorSets(g_app.vulkanContext->device, 1, &write, 0, nullptr);
}

// Joins the matrices in order without padding: two of 16 floats give 128 bytes, the second
// starting at byte 64.
std::vector<uint8_t> matrixBytes(const std::vector<std::vector<float>>& matrices) {
    std::vector<uint8_t> bytes;
    for (const std::vector<float>& m : matrices) {
        const uint8_t* first = reinterpret_cast<const uint8_t*>(m.data());
        bytes.insert(bytes.end(), first, first + m.size() * sizeof(float));
    }
    return bytes;
}

// Written column after column, so the offsets sit at indexes 12 and 13. translation(2, 3) takes
// the point (0, 0, 0, 1) to (2, 3, 0, 1).
std::vector<float> translation(float x, float y) { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, 0, 1}; }

// The sRGB curve, straight near black and a power above, rounded to the nearest byte: 0.002 gives
// 7, 0.5 gives 188 and 1 gives 255. Nothing is clamped, so `linear` must lie between 0 and 1.
uint8_t srgbByte(float linear) {
    const float encoded = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
    return static_cast<uint8_t>(std::lround(encoded * 255.0f));
}

}  // namespace render_test
