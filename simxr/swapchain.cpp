// Swapchains: images on the application's device, the layout hand-over that
// XR_KHR_vulkan_enable asks for, and the compositor's read-back of what the
// application submitted (probes and PNG captures).
#include <nlohmann/json.hpp>
#include <png.h>

#include <algorithm>
#include <cstdio>

#include "entry.h"

namespace simxr {

namespace {

using nlohmann::json;

// These two formats are the ones handled as depth. The result is stored in the swapchain's depth
// flag, which then picks the usage bits, the barrier's aspect and the attachment layout, so a
// further depth format has to be added here first.
bool isDepth(VkFormat f) { return f == VK_FORMAT_D32_SFLOAT || f == VK_FORMAT_D16_UNORM; }
// In these formats memory holds blue first, so bytes 10, 20, 30, 255 mean red 30, green 20, blue
// 10. readBackFrame uses this to swap the first and third byte before it logs or saves a pixel.
bool isBgra(VkFormat f) { return f == VK_FORMAT_B8G8R8A8_SRGB || f == VK_FORMAT_B8G8R8A8_UNORM; }

// Returns the lowest memory type index that is both permitted by the bit mask and has the wanted
// properties. With bits 0b0110, type 0 is skipped and types 1 and 2 are tried in order. A want of
// 0 accepts any permitted type; UINT32_MAX means there is no match, and callers must test for it
// before allocating.
uint32_t memoryType(const Vulkan& vk, uint32_t bits, VkMemoryPropertyFlags want) {
    for (uint32_t i = 0; i < vk.memory.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) && (vk.memory.memoryTypes[i].propertyFlags & want) == want) return i;
    }
    return UINT32_MAX;
}

// The fence must be unsignalled on entry, since a signalled one may not be submitted. The wait has
// no time limit, so the caller blocks until the GPU has finished the commands.
bool submitAndWait(Vulkan& vk, VkCommandBuffer cmd, VkFence fence) {
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (vk.vkQueueSubmit(vk.queue, 1, &submit, fence) != VK_SUCCESS) return false;
    return vk.vkWaitForFences(vk.device, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
}

// The fence starts unsignalled, ready for a first submission. The command buffer is set before the
// fence is made, so a false return can leave it allocated; destroySwapchainImages therefore tests
// the two handles separately.
bool makeCommandBuffer(Vulkan& vk, VkCommandBuffer& cmd, VkFence& fence) {
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = vk.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vk.vkAllocateCommandBuffers(vk.device, &ai, &cmd) != VK_SUCCESS) return false;
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    return vk.vkCreateFence(vk.device, &fi, nullptr, &fence) == VK_SUCCESS;
}

// Expects tightly packed 8-bit RGBA, top row first, with at least width * height * 4 bytes.
// Callers with BGRA data have to reorder it beforehand.
bool writePng(const std::string& file, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so a failure in one of the png calls
    // below lands in this branch, which frees the structs and closes the file. The null tests come
    // first because png_jmpbuf needs a valid png.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Level 1 is zlib's fastest setting: captures are written while the application waits in
    // xrEndFrame, so speed counts for more than file size.
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) {
        // Row y starts at y * width * 4, so row 3 of an 8 pixel wide image starts at byte 96. The
        // cast to size_t keeps the product from wrapping in 32 bits for large images.
        png_write_row(png, const_cast<png_bytep>(rgba.data() + static_cast<size_t>(y) * width * 4));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // fclose flushes the buffered data, so a full disk may show up only here; its result is part
    // of the success value.
    return std::fclose(f) == 0;
}

}  // namespace

// Checks the device and queue the application supplied, then fills in the function pointers, the
// queue and the command pool that the rest of this code uses through session.vk. The instance
// handle and getInstanceProcAddr must be set beforehand.
bool loadVulkan(Session& session) {
    Vulkan& vk = session.vk;
    if (vk.getInstanceProcAddr == nullptr) return false;
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        vk.getInstanceProcAddr(vk.instance, "vkEnumeratePhysicalDevices"));
    auto memProps = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        vk.getInstanceProcAddr(vk.instance, "vkGetPhysicalDeviceMemoryProperties"));
    auto families = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
        vk.getInstanceProcAddr(vk.instance, "vkGetPhysicalDeviceQueueFamilyProperties"));
    auto getDeviceProc =
        reinterpret_cast<PFN_vkGetDeviceProcAddr>(vk.getInstanceProcAddr(vk.instance, "vkGetDeviceProcAddr"));
    if (enumerate == nullptr || memProps == nullptr || families == nullptr || getDeviceProc == nullptr) return false;
    // The session must run on the GPU the runtime named.
    uint32_t n = 0;
    if (enumerate(vk.instance, &n, nullptr) != VK_SUCCESS) return false;
    std::vector<VkPhysicalDevice> devices(n);
    if (enumerate(vk.instance, &n, devices.data()) != VK_SUCCESS) return false;
    uint32_t want = session.instance->scenario.physicalDeviceIndex;
    // The index is tested against the count before it is used, so a scenario that names a GPU this
    // machine lacks fails here as well as an application that picked a different one.
    if (want >= n || devices[want] != vk.physicalDevice) return false;
    uint32_t familyCount = 0;
    families(vk.physicalDevice, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> fams(familyCount);
    families(vk.physicalDevice, &familyCount, fams.data());
    // vkGetDeviceQueue has no way to report an error, so family and index are checked against the
    // real ranges here. A family with queueCount 1 accepts index 0 alone.
    if (vk.queueFamily >= familyCount || vk.queueIndex >= fams[vk.queueFamily].queueCount) return false;
    // Kept for memoryType, which searches this table for each image allocation and for the staging
    // buffer.
    memProps(vk.physicalDevice, &vk.memory);
// Expands to one lookup and null test per listed function. The first missing one makes loadVulkan
// return false, with the later pointers not yet looked up and no pool created.
#define SIMXR_VK_LOAD(name)                                                  \
    vk.name = reinterpret_cast<PFN_##name>(getDeviceProc(vk.device, #name)); \
    if (vk.name == nullptr) return false;
    SIMXR_VK_FUNCTIONS(SIMXR_VK_LOAD)
#undef SIMXR_VK_LOAD
    vk.vkGetDeviceQueue(vk.device, vk.queueFamily, vk.queueIndex, &vk.queue);
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Without this flag, single command buffers could not be reset, which
    // prepareImageForApplication and readBackFrame do before they record again.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = vk.queueFamily;
    return vk.vkCreateCommandPool(vk.device, &pi, nullptr, &vk.pool) == VK_SUCCESS;
}

// Frees the read-back objects and the pool. Swapchains have to be destroyed earlier, because
// destroySwapchainImages returns its command buffers to vk.pool.
void destroyVulkan(Session& session) {
    Vulkan& vk = session.vk;
    // A null pointer here means the functions were not loaded, so none of the objects below can
    // have been created through them.
    if (vk.vkDestroyFence == nullptr) return;
    if (session.readFence != VK_NULL_HANDLE) vk.vkDestroyFence(vk.device, session.readFence, nullptr);
    if (session.staging != VK_NULL_HANDLE) vk.vkDestroyBuffer(vk.device, session.staging, nullptr);
    if (session.stagingMemory != VK_NULL_HANDLE) vk.vkFreeMemory(vk.device, session.stagingMemory, nullptr);
    // Destroying the pool also frees the command buffers allocated from it, which is why
    // session.readCmd has no call of its own.
    if (vk.pool != VK_NULL_HANDLE) vk.vkDestroyCommandPool(vk.device, vk.pool, nullptr);
    // With the handles back at null, a second call finds nothing left to destroy.
    session.readFence = VK_NULL_HANDLE;
    session.staging = VK_NULL_HANDLE;
    session.stagingMemory = VK_NULL_HANDLE;
    vk.pool = VK_NULL_HANDLE;
}

// Translates the OpenXR description to Vulkan, checks it against the device, then makes the images
// with their memory, command buffer and fences. A failure part way leaves earlier objects in
// sc.images; the caller must run destroySwapchainImages, as xrCreateSwapchain does.
XrResult createSwapchainImages(Session& session, Swapchain& sc) {
    Vulkan& vk = session.vk;
    const XrSwapchainCreateInfo& info = sc.info;
    VkImageUsageFlags usage = 0;
    if (info.usageFlags & XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (info.usageFlags & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)
        usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (info.usageFlags & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (info.usageFlags & XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (info.usageFlags & XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (info.usageFlags & XR_SWAPCHAIN_USAGE_SAMPLED_BIT) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    // The compositor reads colour images back, and samples them as any would.
    if (!sc.depth) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    // The format is one the runtime lists; usage it cannot give that format is
    // an unsupported feature.
    if (sc.depth && (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) return XR_ERROR_FEATURE_UNSUPPORTED;
    if (!sc.depth && (usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) return XR_ERROR_FEATURE_UNSUPPORTED;
    if (usage & VK_IMAGE_USAGE_STORAGE_BIT) {
        if (info.sampleCount > 1 || sc.format == VK_FORMAT_R8G8B8A8_SRGB || sc.format == VK_FORMAT_B8G8R8A8_SRGB ||
            sc.format == VK_FORMAT_A8B8G8R8_SRGB_PACK32) {
            return XR_ERROR_FEATURE_UNSUPPORTED;  // no sRGB or multisampled storage images
        }
    }
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    // Lets the application create views in a format other than the image's own.
    ci.flags = (info.usageFlags & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT) ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = sc.format;
    ci.extent = {info.width, info.height, 1};
    ci.mipLevels = info.mipCount;
    ci.arrayLayers = info.arraySize;
    // The cast works because Vulkan's sample flags have the value of the count they stand for: 4
    // samples is VK_SAMPLE_COUNT_4_BIT, which is 4. xrCreateSwapchain has already refused counts
    // that are not powers of two.
    ci.samples = static_cast<VkSampleCountFlagBits>(info.sampleCount);
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The contents start undefined; the first prepareImageForApplication moves the image to its
    // attachment layout.
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    auto formatProps = reinterpret_cast<PFN_vkGetPhysicalDeviceImageFormatProperties>(
        vk.getInstanceProcAddr(vk.instance, "vkGetPhysicalDeviceImageFormatProperties"));
    VkImageFormatProperties fp{};
    // Asks about the exact combination of format, tiling, usage and flags that vkCreateImage will
    // get, so an impossible one is reported as unsupported and not as a runtime failure.
    if (formatProps == nullptr ||
        formatProps(vk.physicalDevice, ci.format, ci.imageType, ci.tiling, ci.usage, ci.flags, &fp) != VK_SUCCESS) {
        return XR_ERROR_FEATURE_UNSUPPORTED;
    }
    // Beyond the graphics API's limits for the image.
    if (ci.arrayLayers > fp.maxArrayLayers || ci.mipLevels > fp.maxMipLevels || (fp.sampleCounts & ci.samples) == 0 ||
        ci.extent.width > fp.maxExtent.width || ci.extent.height > fp.maxExtent.height) {
        return XR_ERROR_VALIDATION_FAILURE;
    }
    // A static swapchain has a single image that is acquired once, so the scenario's image count
    // does not apply to it.
    const uint32_t count =
        (info.createFlags & XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT) ? 1 : session.instance->scenario.swapchainImages;
    // The entries exist before the loop fills them, so after an early return the cleanup reaches
    // the half-built image too.
    sc.images.resize(count);
    for (SwapchainImage& img : sc.images) {
        if (vk.vkCreateImage(vk.device, &ci, nullptr, &img.image) != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
        VkMemoryRequirements req{};
        vk.vkGetImageMemoryRequirements(vk.device, img.image, &req);
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = memoryType(vk, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        // Device-local memory is a preference: if the image permits no such type, whatever type it
        // does permit is taken.
        if (ai.memoryTypeIndex == UINT32_MAX) ai.memoryTypeIndex = memoryType(vk, req.memoryTypeBits, 0);
        if (ai.memoryTypeIndex == UINT32_MAX) return XR_ERROR_RUNTIME_FAILURE;
        if (vk.vkAllocateMemory(vk.device, &ai, nullptr, &img.memory) != VK_SUCCESS) return XR_ERROR_OUT_OF_MEMORY;
        if (vk.vkBindImageMemory(vk.device, img.image, img.memory, 0) != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
        if (!makeCommandBuffer(vk, img.cmd, img.fence)) return XR_ERROR_RUNTIME_FAILURE;
        // The two fences are tracked apart: img.fence covers the layout barrier submitted on
        // acquire, releaseFence covers the queue's work up to the release. One may still be
        // pending when the other is reused.
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        if (vk.vkCreateFence(vk.device, &fi, nullptr, &img.releaseFence) != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
    }
    return XR_SUCCESS;
}

// Also serves as cleanup after a failed createSwapchainImages, hence the null test on each handle.
// It can block until the GPU has finished with the images.
void destroySwapchainImages(Session& session, Swapchain& sc) {
    Vulkan& vk = session.vk;
    for (SwapchainImage& img : sc.images) {
        // Waits only for fences that were really submitted. An unsubmitted fence would not signal,
        // and with this timeout the wait would not end.
        if (img.fencePending) vk.vkWaitForFences(vk.device, 1, &img.fence, VK_TRUE, UINT64_MAX);
        if (img.releasePending) vk.vkWaitForFences(vk.device, 1, &img.releaseFence, VK_TRUE, UINT64_MAX);
        if (img.fence != VK_NULL_HANDLE) vk.vkDestroyFence(vk.device, img.fence, nullptr);
        if (img.releaseFence != VK_NULL_HANDLE) vk.vkDestroyFence(vk.device, img.releaseFence, nullptr);
        if (img.cmd != VK_NULL_HANDLE) vk.vkFreeCommandBuffers(vk.device, vk.pool, 1, &img.cmd);
        // The image goes before the memory bound to it.
        if (img.image != VK_NULL_HANDLE) vk.vkDestroyImage(vk.device, img.image, nullptr);
        if (img.memory != VK_NULL_HANDLE) vk.vkFreeMemory(vk.device, img.memory, nullptr);
    }
    sc.images.clear();
}

// Hands an image to the application in the attachment layout, after the
// compositor's reads of its previous contents. Runs in xrAcquireSwapchainImage,
// where the extension lets the runtime use the application's queue.
bool prepareImageForApplication(Session& session, Swapchain& sc, uint32_t index) {
    Vulkan& vk = session.vk;
    SwapchainImage& img = sc.images[index];
    // The command buffer may not be reset while the GPU could still be executing it, so the
    // submission from this image's previous acquire has to finish first.
    if (img.fencePending) {
        vk.vkWaitForFences(vk.device, 1, &img.fence, VK_TRUE, UINT64_MAX);
        img.fencePending = false;
    }
    vk.vkResetFences(vk.device, 1, &img.fence);
    vk.vkResetCommandBuffer(img.cmd, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vk.vkBeginCommandBuffer(img.cmd, &bi) != VK_SUCCESS) return false;
    const VkImageLayout target =
        sc.depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = sc.depth ? VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b.dstAccessMask = sc.depth
                          ? (VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT)
                          : (VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    // On the first acquire there is nothing to keep, and UNDEFINED lets the driver discard the
    // contents. Later acquires name the attachment layout on both sides, so the contents survive;
    // this relies on the application releasing images in that layout.
    b.oldLayout = img.everAcquired ? target : VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = target;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img.image;
    // Covers all mip levels and array layers, so the whole image is in one layout when the
    // application gets it.
    b.subresourceRange = {
        static_cast<VkImageAspectFlags>(sc.depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0,
        sc.info.mipCount, 0, sc.info.arraySize};
    // A first use has no earlier writes to make available.
    if (!img.everAcquired) b.srcAccessMask = 0;
    // Both stage masks are ALL_COMMANDS, so earlier work on this queue finishes before the
    // transition, and work submitted to it later waits for the transition without further
    // synchronisation.
    vk.vkCmdPipelineBarrier(img.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                            nullptr, 0, nullptr, 1, &b);
    if (vk.vkEndCommandBuffer(img.cmd) != VK_SUCCESS) return false;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &img.cmd;
    if (vk.vkQueueSubmit(vk.queue, 1, &submit, img.fence) != VK_SUCCESS) return false;
    // The function returns without waiting for the GPU. Both flags change only after a successful
    // submission, so after a failure the next acquire still uses the old layout that really
    // applies and does not wait for a fence that was not submitted.
    img.fencePending = true;
    img.everAcquired = true;
    return true;
}

// An empty submission with a fence: it signals when all work queued so far
// is complete. Runs in xrReleaseSwapchainImage, which may use the queue. The
// fence of the image's previous release is waited for before it is reset:
// that work is a whole swapchain's turn old.
bool markImageReleased(Session& session, Swapchain& sc, uint32_t index) {
    Vulkan& vk = session.vk;
    SwapchainImage& img = sc.images[index];
    // The flag is false before the first release, when the fence has not been submitted and
    // waiting for it would hang.
    if (img.releasePending && vk.vkWaitForFences(vk.device, 1, &img.releaseFence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) {
        return false;
    }
    // Cleared before the reset and set again only after the submission. If the submission fails,
    // later calls and destroySwapchainImages skip the wait on a fence that nothing will signal.
    img.releasePending = false;
    vk.vkResetFences(vk.device, 1, &img.releaseFence);
    if (vk.vkQueueSubmit(vk.queue, 0, nullptr, img.releaseFence) != VK_SUCCESS) return false;
    img.releasePending = true;
    return true;
}

// Reads the two eyes of the frame's first projection layer back when the
// scenario probes pixels or captures this frame. Runs in xrEndFrame, on the
// application's queue after the application's own work on the images, and
// waits for it, as a compositor would before it shows them.
void readBackFrame(Session& session, const XrFrameEndInfo& info, FrameRecord& record) {
    const Scenario& s = session.instance->scenario;
    const int64_t frame = record.frame;
    const bool capture = std::find(s.captureFrames.begin(), s.captureFrames.end(), frame) != s.captureFrames.end();
    // Probes are for the frame log only.
    if ((s.probes.empty() || session.log == nullptr) && !capture) return;
    const XrCompositionLayerProjection* layer = nullptr;
    for (uint32_t i = 0; i < info.layerCount && layer == nullptr; ++i) {
        if (info.layers[i]->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
            layer = reinterpret_cast<const XrCompositionLayerProjection*>(info.layers[i]);
        }
    }
    if (layer == nullptr) return;
    Vulkan& vk = session.vk;
    struct Eye {
        Swapchain* sc;
        uint32_t image;
        uint32_t layer;
        XrRect2Di rect;
        std::vector<VkBufferImageCopy> regions;
        VkDeviceSize offset;
    };
    std::vector<Eye> eyes;
    VkDeviceSize size = 0;
    json unreadable = nullptr;
    // Offsets and sizes here count four bytes per pixel, so this holds for colour formats of that
    // size.
    for (uint32_t v = 0; v < 2; ++v) {
        const XrSwapchainSubImage& sub = layer->views[v].subImage;
        Swapchain* sc = getSwapchain(sub.swapchain);
        if (sc->depth || sc->info.sampleCount != 1) {
            unreadable = "multisampled or depth images are not read back";
            break;
        }
        // lastReleased, set by xrReleaseSwapchainImage, is the image the compositor would show,
        // even if the application has acquired another since.
        Eye e{sc, static_cast<uint32_t>(sc->lastReleased), sub.imageArrayIndex, sub.imageRect, {}, size};
        // The zeroed row length and image height tell Vulkan that the buffer is tightly packed,
        // which the pixel arithmetic further down depends on.
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, sub.imageArrayIndex, 1};
        // A capture copies the whole rectangle as one region, and probes are later picked out of
        // that copy. Two eyes of 100 x 50 take 20000 bytes each, at offsets 0 and 20000.
        if (capture) {
            c.bufferOffset = size;
            c.imageOffset = {sub.imageRect.offset.x, sub.imageRect.offset.y, 0};
            c.imageExtent = {static_cast<uint32_t>(sub.imageRect.extent.width),
                             static_cast<uint32_t>(sub.imageRect.extent.height), 1};
            e.regions.push_back(c);
            size += static_cast<VkDeviceSize>(sub.imageRect.extent.width) *
                    static_cast<VkDeviceSize>(sub.imageRect.extent.height) * 4;
        } else {
            // Without a capture, each probe inside the rectangle becomes a copy of one pixel.
            // Probes are relative to the rectangle's corner: with the offset at (960, 0), probe
            // (10, 20) reads image pixel (970, 20). A probe outside gets no region, and the read
            // loop below must skip it by the same test.
            for (auto [px, py] : s.probes) {
                if (px >= sub.imageRect.extent.width || py >= sub.imageRect.extent.height) continue;
                c.bufferOffset = size;
                c.imageOffset = {sub.imageRect.offset.x + px, sub.imageRect.offset.y + py, 0};
                c.imageExtent = {1, 1, 1};
                e.regions.push_back(c);
                size += 4;
            }
        }
        eyes.push_back(std::move(e));
    }
    if (!unreadable.is_null()) {
        // The frame log gets the reason in place of values, and a capture due on this frame is
        // skipped as well.
        record.probes = json{{"error", unreadable}};
        return;
    }
    const char* names[] = {"left", "right"};
    if (size == 0) {
        // Every probe lies outside both rectangles: there is nothing to read.
        json probes = json::object();
        // Builds an array with one null per probe, the same shape that the normal path gives for
        // probes outside a rectangle.
        for (size_t v = 0; v < eyes.size(); ++v) probes[names[v]] = json(std::vector<json>(s.probes.size()));
        record.probes = std::move(probes);
        return;
    }
    // The buffer grows when a frame needs more and is otherwise reused. Destroying it here is
    // allowed because earlier read-backs waited for the GPU before they returned.
    if (size > session.stagingSize) {
        if (session.staging != VK_NULL_HANDLE) vk.vkDestroyBuffer(vk.device, session.staging, nullptr);
        if (session.stagingMemory != VK_NULL_HANDLE) vk.vkFreeMemory(vk.device, session.stagingMemory, nullptr);
        session.staging = VK_NULL_HANDLE;
        session.stagingMemory = VK_NULL_HANDLE;
        // stagingSize stays 0 until memory is allocated and bound. If a step below fails, the next
        // call sees a buffer that is too small, frees what is left and tries again.
        session.stagingSize = 0;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // The minimum spares a new buffer when small requests grow a little: three probes in both
        // eyes need 24 bytes but get 4096.
        bi.size = std::max<VkDeviceSize>(size, 4096);
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (vk.vkCreateBuffer(vk.device, &bi, nullptr, &session.staging) != VK_SUCCESS) return;
        VkMemoryRequirements req{};
        vk.vkGetBufferMemoryRequirements(vk.device, session.staging, &req);
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = memoryType(vk, req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
        if (ai.memoryTypeIndex == UINT32_MAX ||
            vk.vkAllocateMemory(vk.device, &ai, nullptr, &session.stagingMemory) != VK_SUCCESS ||
            vk.vkBindBufferMemory(vk.device, session.staging, session.stagingMemory, 0) != VK_SUCCESS) {
            return;
        }
        session.stagingSize = bi.size;
    }
    // Made on the first read-back and then kept for the session. The wait in submitAndWait is what
    // lets the next call reset both.
    if (session.readCmd == VK_NULL_HANDLE && !makeCommandBuffer(vk, session.readCmd, session.readFence)) return;
    vk.vkResetFences(vk.device, 1, &session.readFence);
    vk.vkResetCommandBuffer(session.readCmd, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vk.vkBeginCommandBuffer(session.readCmd, &bi) != VK_SUCCESS) return;
    // One barrier per distinct image: both eyes often share one array image.
    std::vector<VkImageMemoryBarrier> toRead, back;
    std::set<std::pair<Swapchain*, uint32_t>> seen;
    for (const Eye& e : eyes) {
        // A second barrier for the same image would name COLOR_ATTACHMENT_OPTIMAL as the old
        // layout after the first had already changed it. The key is swapchain plus image index, so
        // two eyes in different layers of one image count once.
        if (!seen.insert({e.sc, e.image}).second) continue;
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = e.sc->images[e.image].image;
        // Only mip level 0 is copied, but the whole image changes layout, so that it is still in a
        // single layout when prepareImageForApplication next names it.
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, e.sc->info.mipCount, 0, e.sc->info.arraySize};
        b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        // Assumes the application left the image in the attachment layout it was handed.
        b.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        toRead.push_back(b);
        // The copy only reads the image, so there are no writes to make available on the way back.
        b.srcAccessMask = 0;
        b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        back.push_back(b);
    }
    // The source stage is ALL_COMMANDS so that the copy waits for whatever the application
    // submitted to this queue before, in whichever stage it wrote the image.
    vk.vkCmdPipelineBarrier(session.readCmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                            nullptr, 0, nullptr, static_cast<uint32_t>(toRead.size()), toRead.data());
    for (const Eye& e : eyes) {
        // Vulkan requires at least one region per copy. An eye has none when every probe falls
        // outside its rectangle while the other eye's rectangle holds some.
        if (e.regions.empty()) continue;
        vk.vkCmdCopyImageToBuffer(session.readCmd, e.sc->images[e.image].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                  session.staging, static_cast<uint32_t>(e.regions.size()), e.regions.data());
    }
    // Returns the images to the attachment layout, which the next acquire expects as their old
    // layout.
    vk.vkCmdPipelineBarrier(session.readCmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr,
                            static_cast<uint32_t>(back.size()), back.data());
    if (vk.vkEndCommandBuffer(session.readCmd) != VK_SUCCESS) return;
    if (!submitAndWait(vk, session.readCmd, session.readFence)) return;
    void* mapped = nullptr;
    if (vk.vkMapMemory(vk.device, session.stagingMemory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) return;
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = session.stagingMemory;
    range.size = VK_WHOLE_SIZE;
    // The staging memory was asked to be host-visible but not coherent, so the CPU's cached view
    // has to be invalidated before the bytes are read.
    vk.vkInvalidateMappedMemoryRanges(vk.device, 1, &range);
    const uint8_t* bytes = static_cast<const uint8_t*>(mapped);
    json probes = json::object();
    for (size_t v = 0; v < eyes.size(); ++v) {
        const Eye& e = eyes[v];
        const bool bgra = isBgra(e.sc->format);
        // Gives the stored bytes as [r, g, b, a] without converting them, so an sRGB image yields
        // its encoded values. BGRA bytes 10, 20, 30, 255 become [30, 20, 10, 255].
        auto pixel = [&](const uint8_t* p) {
            return bgra ? json::array({p[2], p[1], p[0], p[3]}) : json::array({p[0], p[1], p[2], p[3]});
        };
        json list = json::array();
        if (capture) {
            const uint32_t w = static_cast<uint32_t>(e.rect.extent.width),
                           h = static_cast<uint32_t>(e.rect.extent.height);
            const uint8_t* base = bytes + e.regions[0].bufferOffset;
            for (auto [px, py] : s.probes) {
                if (px >= e.rect.extent.width || py >= e.rect.extent.height) {
                    list.push_back(nullptr);
                    continue;
                }
                // Finds the pixel in the packed rectangle: with w = 100, probe (5, 2) is at (2 *
                // 100 + 5) * 4 = byte 820 from this eye's base.
                list.push_back(pixel(base + (static_cast<size_t>(py) * w + static_cast<size_t>(px)) * 4));
            }
            // A copy, because the swap below would otherwise change the mapped staging memory.
            std::vector<uint8_t> rgba(base, base + static_cast<size_t>(w) * h * 4);
            if (bgra) {
                for (size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
            }
            // Frame 12 gives frame_12_left.png and frame_12_right.png in the capture directory.
            std::string file = s.captureDir + "/frame_" + std::to_string(frame) + "_" + names[v] + ".png";
            // Only files that were written completely are recorded; a failed one is reported on
            // stderr and the frame goes on.
            if (writePng(file, w, h, rgba)) {
                record.captures.push_back(file);
            } else {
                std::fprintf(stderr, "simxr: capture: cannot write %s\n", file.c_str());
            }
        } else {
            // Counts regions, not probes, and moves on only for a probe inside the rectangle. With
            // probes inside, outside, inside, regions 0 and 1 fill the first and third entries and
            // the second is null, so the list keeps the scenario's order.
            size_t r = 0;
            for (auto [px, py] : s.probes) {
                if (px >= e.rect.extent.width || py >= e.rect.extent.height) {
                    list.push_back(nullptr);
                    continue;
                }
                list.push_back(pixel(bytes + e.regions[r++].bufferOffset));
            }
        }
        probes[names[v]] = list;
    }
    vk.vkUnmapMemory(vk.device, session.stagingMemory);
    // On a frame that is captured without probes, the record's probe field is left as it was.
    if (!s.probes.empty()) record.probes = std::move(probes);
}

// ---------------------------------------------------------------------------
// Entry points

XrResult xrEnumerateSwapchainFormats(Session* session, uint32_t capacity, uint32_t* count, int64_t* formats) {
    return fillValues<int64_t>(capacity, count, formats, session->instance->scenario.swapchainFormats);
}

// Refuses bad parameters before it touches the GPU, then creates the images and registers the
// swapchain. The output handle is written only on success.
XrResult xrCreateSwapchain(Session* session, const XrSwapchainCreateInfo* info, XrSwapchain* out) {
    if (!typed(info, XR_TYPE_SWAPCHAIN_CREATE_INFO) || out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (session->lost) return XR_ERROR_SESSION_LOST;
    const std::vector<int64_t>& listed = session->instance->scenario.swapchainFormats;
    if (std::find(listed.begin(), listed.end(), info->format) == listed.end()) {
        return XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
    }
    // Protected content is a valid flag that this runtime does not offer, so it gets its own
    // result; unknown bits are a validation error.
    if (info->createFlags & XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT) return XR_ERROR_FEATURE_UNSUPPORTED;
    if (info->createFlags & ~XrSwapchainCreateFlags{XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT})
        return XR_ERROR_VALIDATION_FAILURE;
    // Six faces is a legal request for a cube map, hence unsupported and not invalid. Other counts
    // except 1 fail validation below.
    if (info->faceCount == 6) return XR_ERROR_FEATURE_UNSUPPORTED;
    const Scenario& s = session->instance->scenario;
    if (info->faceCount != 1 || info->width == 0 || info->height == 0 || info->arraySize == 0 || info->mipCount == 0 ||
        info->sampleCount == 0) {
        return XR_ERROR_VALIDATION_FAILURE;
    }
    // The bit test rejects sample counts that are not powers of two: 4 & 3 is 0 and passes, 6 & 5
    // is 4 and fails. Zero would pass it too, which the check above has ruled out.
    if (info->width > s.maxWidth || info->height > s.maxHeight || info->sampleCount > s.maxSamples ||
        (info->sampleCount & (info->sampleCount - 1)) != 0 || info->arraySize > 16) {
        return XR_ERROR_VALIDATION_FAILURE;
    }
    // Vulkan does not allow a multisampled image with more than one mip level.
    if (info->mipCount > 1 && info->sampleCount > 1) return XR_ERROR_VALIDATION_FAILURE;
    auto sc = std::make_unique<Swapchain>();
    sc->session = session;
    sc->info = *info;
    // The chain behind next belongs to the application and need not outlive this call, so the
    // stored copy must not point to it.
    sc->info.next = nullptr;
    sc->format = static_cast<VkFormat>(info->format);
    sc->depth = isDepth(sc->format);
    XrResult r = createSwapchainImages(*session, *sc);
    if (r != XR_SUCCESS) {
        // Frees whatever was created before the failure; the swapchain object itself goes with the
        // unique_ptr.
        destroySwapchainImages(*session, *sc);
        return r;
    }
    // Ownership passes to the object table here, so sc must not be used after this line. The
    // session keeps just the handle in its list of children.
    uint64_t h = addObject(std::move(sc));
    session->swapchains.push_back(h);
    *out = toHandle<XrSwapchain>(h);
    return XR_SUCCESS;
}

// Blocks until pending fences of the images have signalled, then removes the handle from the
// session's list.
XrResult xrDestroySwapchain(Swapchain* sc) {
    Session& session = *sc->session;
    destroySwapchainImages(session, *sc);
    removeChild(session.swapchains, sc->handle);
    return XR_SUCCESS;
}

// Follows OpenXR's two-call pattern: capacity 0 asks for the count. The count is written before
// the other checks, so a caller whose array is too small also learns the size it needs.
XrResult xrEnumerateSwapchainImages(Swapchain* sc, uint32_t capacity, uint32_t* count,
                                    XrSwapchainImageBaseHeader* images) {
    if (count == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    const uint32_t n = static_cast<uint32_t>(sc->images.size());
    *count = n;
    if (capacity == 0) return XR_SUCCESS;
    if (images == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
    auto* out = reinterpret_cast<XrSwapchainImageVulkanKHR*>(images);
    // Types are checked for the whole array before the first image is written, so a validation
    // error leaves the caller's array unchanged.
    for (uint32_t i = 0; i < n; ++i) {
        if (out[i].type != XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR) return XR_ERROR_VALIDATION_FAILURE;
    }
    for (uint32_t i = 0; i < n; ++i) out[i].image = sc->images[i].image;
    return XR_SUCCESS;
}

XrResult xrAcquireSwapchainImage(Swapchain* sc, const XrSwapchainImageAcquireInfo* info, uint32_t* index) {
    if ((info != nullptr && info->type != XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO) || index == nullptr) {
        return XR_ERROR_VALIDATION_FAILURE;
    }
    if (sc->session->lost) return XR_ERROR_SESSION_LOST;
    const bool isStatic = (sc->info.createFlags & XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT) != 0;
    // A static image may be acquired once in the swapchain's lifetime; staticAcquired is not
    // cleared on release.
    if (isStatic && sc->staticAcquired) return XR_ERROR_CALL_ORDER_INVALID;
    // Images count as taken from acquire until release, whether waited for or not. With three
    // images, two acquired and one waited, a fourth acquire fails.
    if (sc->acquired.size() + sc->waited.size() >= sc->images.size()) return XR_ERROR_CALL_ORDER_INVALID;
    // Images are handed out in a circle and released in the order they were acquired, so after the
    // check above the next one is free.
    const uint32_t i = sc->nextImage;
    if (!prepareImageForApplication(*sc->session, *sc, i)) return XR_ERROR_RUNTIME_FAILURE;
    // Moves on only after the hand-over succeeded, so a failed acquire can be repeated for the
    // same image. With three images the order is 0, 1, 2, 0.
    sc->nextImage = (i + 1) % static_cast<uint32_t>(sc->images.size());
    sc->acquired.push_back(i);
    sc->staticAcquired = true;
    *index = i;
    return XR_SUCCESS;
}

namespace {

// Until the compositor is done with the oldest acquired image, for at most
// `timeout`, with the lock released meanwhile. Not for the application's GPU
// work: as with any runtime, only the application knows when that is done.
XrResult waitForCompositor(Swapchain*& sc, XrDuration timeout) {
    const uint64_t handle = sc->handle;
    const XrTime start = monotonicNow();
    const XrDuration wait = timeout < 0 ? 0 : timeout;
    // Caps the deadline where start + wait would overflow: an infinite timeout gives
    // XR_INFINITE_DURATION itself. A negative timeout was turned into 0 above.
    const XrTime deadline = wait > XR_INFINITE_DURATION - start ? XR_INFINITE_DURATION : start + wait;
    for (;;) {
        const XrTime held = sc->images[sc->acquired.front()].heldUntil;
        const XrTime now = monotonicNow();
        // Tested before the deadline, so a timeout of 0 still succeeds when the compositor has
        // already let go of the image.
        if (now >= held) return XR_SUCCESS;
        if (now >= deadline) return XR_TIMEOUT_EXPIRED;
        sleepUnlocked(std::min(held, deadline) - now);
        sc = lookup<Swapchain, Kind::Swapchain>(handle);
        if (sc == nullptr) return XR_ERROR_HANDLE_INVALID;
        if (sc->session->lost) return XR_ERROR_SESSION_LOST;
        // Another thread may have waited for this image while the lock was released, so the call
        // order conditions of xrWaitSwapchainImage are checked again before acquired.front() is
        // read.
        if (sc->acquired.empty() || !sc->waited.empty()) return XR_ERROR_CALL_ORDER_INVALID;
    }
}

}  // namespace

// Moves the oldest acquired image to the waited state, which xrReleaseSwapchainImage requires. One
// image at a time can be in that state, so a second wait before the release is a call order error.
XrResult xrWaitSwapchainImage(Swapchain* sc, const XrSwapchainImageWaitInfo* info) {
    if (!typed(info, XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO)) return XR_ERROR_VALIDATION_FAILURE;
    if (sc->session->lost) return XR_ERROR_SESSION_LOST;
    if (sc->acquired.empty() || !sc->waited.empty()) return XR_ERROR_CALL_ORDER_INVALID;
    // On failure sc may be null and must not be used. A timeout leaves the image in the acquired
    // queue, so the application can wait again.
    if (XrResult r = waitForCompositor(sc, info->timeout); r != XR_SUCCESS) return r;
    sc->waited.push_back(sc->acquired.front());
    sc->acquired.pop_front();
    return XR_SUCCESS;
}

XrResult xrReleaseSwapchainImage(Swapchain* sc, const XrSwapchainImageReleaseInfo* info) {
    if (info != nullptr && info->type != XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO) return XR_ERROR_VALIDATION_FAILURE;
    if (sc->session->lost) return XR_ERROR_SESSION_LOST;
    if (sc->waited.empty()) return XR_ERROR_CALL_ORDER_INVALID;
    const uint32_t i = sc->waited.front();
    // Submitted before the bookkeeping changes: if it fails, the image stays waited and
    // lastReleased still names the previous image.
    if (!markImageReleased(*sc->session, *sc, i)) return XR_ERROR_RUNTIME_FAILURE;
    sc->lastReleased = i;
    sc->waited.pop_front();
    return XR_SUCCESS;
}

}  // namespace simxr
