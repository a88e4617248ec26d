/*
 * Creates the surface of the start-up window and all that is drawn into for it: the swapchain with
 * its views, a multisampled colour and depth image of the same size, and the per-frame fences,
 * semaphores and command buffers. createSurface comes first and goes on to the swapchain;
 * recreateDesktopSwapchain later tears that part down and builds it anew. Results are kept in the
 * shared VulkanContext, where a null handle means "not there" and is tested by later steps. Most
 * failures show a box and carry on, so callers must expect missing objects.
 */
#include "render/desktop_swapchain.h"

#include "core/console.h"
#include "core/fatal_error.h"
#include "core/memory.h"
#include "platform/startup_window.h"
#include "platform/vulkan_surface.h"
#include "render/memory.h"

namespace {

// The width Vulkan reports when the surface has no size of its own and takes that of the
// swapchain.
constexpr uint32_t kAnyExtent = 0xFFFFFFFF;

// Follows the pointer in g_app without a check, so the Vulkan context must exist before any
// function here that uses it is called.
VulkanContext& context() { return *g_app.vulkanContext; }

// A box's modal loop dispatches the window's messages, so a resize can reach
// the procedure while a swapchain is half made; its recreation then waits
// until that making is over, rather than pulling the swapchain from under it.
bool g_makingSwapchain = false;
// Set by recreateDesktopSwapchain when it is called during a making, and used up by
// createDesktopSwapchain. Being a flag and not a count, it folds several resizes into one
// recreation.
bool g_recreationWaiting = false;

// Sets what does not depend on the surface. The colour format is left alone, since
// chooseColorFormat settles it from what the surface offers.
void useDesktopFormats() {
    VulkanContext& vk = context();
    vk.depthFormat = kDesktopDepthFormat;
    vk.msaaSamples = kDesktopSamples;
}

// The formats the pipelines are built for when no surface can say.
void useDesktopFormatsWithoutSurface() {
    useDesktopFormats();
    context().colorFormat = kDesktopColorFormat;
}

// The two-call query: the count, then the list into a zero-filled
// ShortBlock of the caller's. A failed call shows its box and leaves the list
// empty.
template <typename T, typename Query>
T* queryList(ShortBlock* block, uint32_t* count, Query query, const char16_t* countFailure,
             const char16_t* listFailure) {
    *count = 0;
    // The box returns to this code, so a failed count is turned into an empty list and the callers
    // need no error path of their own.
    if (query(count, nullptr) != VK_SUCCESS) {
        showFatalErrorBox(countFailure);
        *count = 0;
    }
    // Done for a count of zero too, so that the callers can give the block back without asking.
    // Three surface formats of 8 bytes each take 24 bytes.
    block->take(*count * static_cast<uint32_t>(sizeof(T)));
    block->zero();
    // The list lies in the caller's block and is valid only until giveBack, so callers copy what
    // they need before that.
    T* items = reinterpret_cast<T*>(block->data());
    // VK_INCOMPLETE is no failure: the list holds what was asked for.
    if (*count > 0 && query(count, items) < 0) {
        showFatalErrorBox(listFailure);
        *count = 0;
    }
    return items;
}

// Stores the format in the context and hands back the colour space that goes with it. Returns
// false only when no format is known at all, in which case no swapchain can be made.
bool chooseColorFormat(VkColorSpaceKHR* colorSpace) {
    VulkanContext& vk = context();
    uint32_t count = 0;
    ShortBlock block;
    const VkSurfaceFormatKHR* formats = queryList<VkSurfaceFormatKHR>(
        &block, &count,
        [&](uint32_t* n, VkSurfaceFormatKHR* items) {
            return vkGetPhysicalDeviceSurfaceFormatsKHR(vk.physicalDevice, vk.surface, n, items);
        },
        u"Cannot get surface formats.", u"Cannot get surface formats.");
    // The current format is the fallback: if a recreation gets no list from the surface, the
    // format chosen earlier stays in use.
    VkSurfaceFormatKHR chosen = {vk.colorFormat, kDesktopColorSpace};
    // The note is written only when the surface did offer something else; an empty list has
    // nothing to report.
    if (!chooseSurfaceFormat(formats, count, &chosen) && count > 0) {
        openConsole()
            .write("\nThe surface offers no B8G8R8A8_SRGB in sRGB: using format ")
            .writeNumber(chosen.format)
            .write(", colour space ")
            .writeNumber(chosen.colorSpace);
    }
    block.giveBack();
    vk.colorFormat = chosen.format;
    *colorSpace = chosen.colorSpace;
    return vk.colorFormat != VK_FORMAT_UNDEFINED;
}

VkPresentModeKHR choosePresentModeOfSurface() {
    VulkanContext& vk = context();
    uint32_t count = 0;
    ShortBlock block;
    const VkPresentModeKHR* modes = queryList<VkPresentModeKHR>(
        &block, &count,
        [&](uint32_t* n, VkPresentModeKHR* items) {
            return vkGetPhysicalDeviceSurfacePresentModesKHR(vk.physicalDevice, vk.surface, n, items);
        },
        u"Cannot get presentation mode count.", u"Cannot get presentation modes.");
    VkPresentModeKHR mode = kDesktopPresentMode;
    // A failed query arrives here as an empty list and also ends in FIFO, which Vulkan requires
    // each surface to support.
    if (!choosePresentMode(modes, count, &mode)) {
        openConsole().write("\nThe surface offers no FIFO_RELAXED presentation: using FIFO");
    }
    block.giveBack();
    return mode;
}

// The first two images of the swapchain; fewer leave the rest null.
void fetchSwapchainImages() {
    VulkanContext& vk = context();
    uint32_t count = 0;
    ShortBlock block;
    const VkImage* images = queryList<VkImage>(
        &block, &count,
        [&](uint32_t* n, VkImage* items) { return vkGetSwapchainImagesKHR(vk.device, vk.swapchain, n, items); },
        u"Cannot retrieve swapchain image count", u"Cannot retrieve swapchain images");
    // The swapchain was asked for a minimum only, so the driver may make more images. The loop
    // below fills the two entries in any case: with 3 images the first two are kept, with 1 the
    // second entry becomes null.
    if (count != kDesktopSwapchainImages) showFatalErrorBox(u"swapchainImageCount is not 2");
    for (uint32_t i = 0; i < kDesktopSwapchainImages; ++i) {
        vk.swapchainImages[i].image = i < count ? images[i] : VK_NULL_HANDLE;
    }
    block.giveBack();
}

// A plain 2D view of one mip level and one layer. It shows no box itself; null tells the caller,
// which has the fitting message.
VkImageView createView(VkImage image, VkFormat format, VkImageAspectFlags aspect) {
    const VkImageViewCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .image = image,
        .viewType = VK_IMAGE_VIEW_TYPE_2D,
        .format = format,
        .components = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A},
        .subresourceRange =
            {.aspectMask = aspect, .baseMipLevel = 0, .levelCount = 1, .baseArrayLayer = 0, .layerCount = 1},
    };
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(context().device, &info, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
    return view;
}

void createSwapchainViews() {
    VulkanContext& vk = context();
    const char16_t* failures[kDesktopSwapchainImages] = {u"Cannot create imageview 1", u"Cannot create imageview 2"};
    for (uint32_t i = 0; i < kDesktopSwapchainImages; ++i) {
        SwapchainImage& entry = vk.swapchainImages[i];
        // An image that was not delivered has been reported already. Its entry is skipped, as a
        // view needs an image.
        if (entry.image == VK_NULL_HANDLE) continue;
        entry.view = createView(entry.image, vk.colorFormat, VK_IMAGE_ASPECT_COLOR_BIT);
        if (entry.view == VK_NULL_HANDLE) showFatalErrorBox(failures[i]);
    }
}

// What differs between the colour and the depth image; size and sample count come from the
// context.
struct MultisampledImage {
    VkFormat format;
    VkImageUsageFlags usage;
    VkImageAspectFlags aspect;
    const char16_t* imageFailure;
    const char16_t* viewFailure;
};

// Makes the image, then its memory, then its view, and stops at the first that fails. Whatever was
// made stays in the allocation, where destroyImageAllocation gets it at the next recreation. The
// extent and msaaSamples in the context must be set beforehand.
void createMultisampledImage(const MultisampledImage& what, ImageAllocation* allocation) {
    VulkanContext& vk = context();
    // Transient usage says that the contents need not outlive the render pass, which allows lazily
    // allocated memory. Vulkan permits it only together with attachment usages, so what.usage
    // cannot gain transfer or sampled bits without dropping it.
    const VkImageCreateInfo info = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = what.format,
        .extent = {vk.swapchainExtent.width, vk.swapchainExtent.height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk.msaaSamples,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = what.usage | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    if (vkCreateImage(vk.device, &info, nullptr, &allocation->image) != VK_SUCCESS) {
        allocation->image = VK_NULL_HANDLE;
        showFatalErrorBox(what.imageFailure);
        return;
    }
    allocateImageMemory(allocation->image, allocation);
    // Without memory bound to the image a view of it would not be valid.
    if (allocation->memory == VK_NULL_HANDLE) return;
    allocation->view = createView(allocation->image, what.format, what.aspect);
    if (allocation->view == VK_NULL_HANDLE) showFatalErrorBox(what.viewFailure);
}

// Reads the format and extent from the context, so both must have been chosen before the call.
void createSwapchain(const VkSurfaceCapabilitiesKHR& capabilities, VkColorSpaceKHR colorSpace,
                     VkPresentModeKHR presentMode) {
    VulkanContext& vk = context();
    // oldSwapchain is null because recreateDesktopSwapchain has destroyed the previous one before
    // this runs. A surface can have only one live swapchain that is not retired.
    const VkSwapchainCreateInfoKHR info = {
        .sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR,
        .pNext = nullptr,
        .flags = 0,
        .surface = vk.surface,
        .minImageCount = capabilities.minImageCount,
        .imageFormat = vk.colorFormat,
        .imageColorSpace = colorSpace,
        .imageExtent = vk.swapchainExtent,
        .imageArrayLayers = 1,
        .imageUsage = chooseSwapchainUsage(capabilities.supportedUsageFlags),
        .imageSharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
        .preTransform = choosePreTransform(capabilities),
        .compositeAlpha = chooseCompositeAlpha(capabilities.supportedCompositeAlpha),
        .presentMode = presentMode,
        .clipped = VK_TRUE,
        .oldSwapchain = VK_NULL_HANDLE,
    };
    if (vkCreateSwapchainKHR(vk.device, &info, nullptr, &vk.swapchain) != VK_SUCCESS) {
        // Vulkan does not promise a null handle after a failure; makeDesktopSwapchain tests for
        // null to decide whether to go on.
        vk.swapchain = VK_NULL_HANDLE;
        showFatalErrorBox(u"Cannot create swapchain");
    }
}

}  // namespace

// A surface with its own size dictates it, even when that is 0 by 0; the caller deals with that
// case. Otherwise the default is clamped in each direction separately: 1280 by 720 with a maximum
// of 1024 by 2048 becomes 1024 by 720.
VkExtent2D chooseSwapchainExtent(const VkSurfaceCapabilitiesKHR& capabilities) {
    // Testing the width suffices, since Vulkan sets both dimensions to the special value together.
    if (capabilities.currentExtent.width != kAnyExtent) return capabilities.currentExtent;
    VkExtent2D extent = kDefaultDesktopExtent;
    const VkExtent2D& low = capabilities.minImageExtent;
    const VkExtent2D& high = capabilities.maxImageExtent;
    if (extent.width < low.width) {
        extent.width = low.width;
    } else if (extent.width > high.width) {
        extent.width = high.width;
    }
    if (extent.height < low.height) {
        extent.height = low.height;
    } else if (extent.height > high.height) {
        extent.height = high.height;
    }
    return extent;
}

// Identity lets the renderer draw without rotating anything itself. Where it is not offered, the
// current transform is used, as the swapchain accepts only a supported one.
VkSurfaceTransformFlagBitsKHR choosePreTransform(const VkSurfaceCapabilitiesKHR& capabilities) {
    if ((capabilities.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) != 0) {
        return VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    }
    return capabilities.currentTransform;
}

// Takes the first supported mode in the order of the list, not of the bit values. Opaque leads
// because the window is then shown without regard to the alpha that was drawn; a surface offering
// only pre-multiplied and inherit gets pre-multiplied.
VkCompositeAlphaFlagBitsKHR chooseCompositeAlpha(VkCompositeAlphaFlagsKHR supported) {
    constexpr VkCompositeAlphaFlagBitsKHR kPreference[] = {
        VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR,
        VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
        VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR,
        VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
    };
    for (VkCompositeAlphaFlagBitsKHR mode : kPreference) {
        if ((supported & mode) != 0) return mode;
    }
    return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

// Rendering to the images is required, and Vulkan guarantees that usage for surfaces. Copying from
// and to them is added only as far as it is offered: with source but not destination supported,
// the result is colour attachment plus transfer source.
VkImageUsageFlags chooseSwapchainUsage(VkImageUsageFlags supported) {
    VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    usage |= supported & (VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    return usage;
}

bool chooseSurfaceFormat(const VkSurfaceFormatKHR* offered, uint32_t count, VkSurfaceFormatKHR* chosen) {
    for (uint32_t i = 0; i < count; ++i) {
        // Both halves must match within one entry, because a surface supports only the listed
        // pairs. The right format with another colour space does not count.
        if (offered[i].format == kDesktopColorFormat && offered[i].colorSpace == kDesktopColorSpace) {
            *chosen = offered[i];
            return true;
        }
    }
    if (count > 0) *chosen = offered[0];
    return false;
}

// Unlike chooseSurfaceFormat, this sets the result even for an empty list. The relaxed mode shows
// a late image at once instead of holding it until the next vertical blank.
bool choosePresentMode(const VkPresentModeKHR* offered, uint32_t count, VkPresentModeKHR* chosen) {
    for (uint32_t i = 0; i < count; ++i) {
        if (offered[i] == kDesktopPresentMode) {
            *chosen = kDesktopPresentMode;
            return true;
        }
    }
    *chosen = VK_PRESENT_MODE_FIFO_KHR;
    return false;
}

// Each way out but the first leaves the depth format and sample count set, since pipelines depend
// on them even when nothing can be shown.
void createSurface() {
    VulkanContext& vk = context();
    if (vk.device == VK_NULL_HANDLE) return;
    const StartupWindow& window = *g_app.startupWindow;
    if (window.window == nullptr) {
        useDesktopFormatsWithoutSurface();
        return;
    }
    // On failure the handle is set to null, which makes a later recreateDesktopSwapchain return
    // without doing anything.
    if (platformCreateSurface(vk.instance, window.moduleInstance, window.window, &vk.surface) != VK_SUCCESS) {
        vk.surface = VK_NULL_HANDLE;
        showFatalErrorBox(u"Cannot create surface.");
        useDesktopFormatsWithoutSurface();
        return;
    }
    // Starts as false, so a query that fails without writing an answer is taken as not supported.
    VkBool32 supported = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(vk.physicalDevice, vk.graphicsQueueFamily, vk.surface, &supported);
    if (supported != VK_TRUE) {
        // A swapchain on a surface the queue cannot present to is not allowed.
        showFatalErrorBox(u"Surface not supported.");
        useDesktopFormatsWithoutSurface();
        return;
    }
    createDesktopSwapchain();
}

namespace {

// The steps build on each other: format and extent first, then the swapchain made from them, then
// its images, then views of those images. The multisampled images come last and take the same
// extent, since they are used together with the swapchain's images.
void makeDesktopSwapchain() {
    VulkanContext& vk = context();
    useDesktopFormats();
    VkSurfaceCapabilitiesKHR capabilities = {};
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vk.physicalDevice, vk.surface, &capabilities) != VK_SUCCESS) {
        showFatalErrorBox(u"Cannot get surface capabilities.");
        return;
    }
    VkColorSpaceKHR colorSpace = kDesktopColorSpace;
    const bool formatKnown = chooseColorFormat(&colorSpace);
    // Stored even when it is zero, so the context shows that there is no area. The format is
    // settled by then as well, so a minimised window still leaves the formats known.
    vk.swapchainExtent = chooseSwapchainExtent(capabilities);
    const VkPresentModeKHR presentMode = choosePresentModeOfSurface();
    // A swapchain needs a format and an area; a minimised window has none.
    if (!formatKnown || vk.swapchainExtent.width == 0 || vk.swapchainExtent.height == 0) return;

    createSwapchain(capabilities, colorSpace, presentMode);
    // Later steps all need the swapchain. The context then holds null handles, from which a later
    // recreation can start again.
    if (vk.swapchain == VK_NULL_HANDLE) return;
    fetchSwapchainImages();
    createSwapchainViews();
    // The colour image takes the format chosen for the swapchain, not the preferred constant,
    // because a multisample resolve needs equal formats on both sides.
    createMultisampledImage(
        {
            .format = vk.colorFormat,
            .usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
            .aspect = VK_IMAGE_ASPECT_COLOR_BIT,
            .imageFailure = u"vkCreateImage r_colorBufferMS",
            .viewFailure = u"vkCreateImageView r_colorBufferMS",
        },
        &vk.r_colorBufferMS);
    createMultisampledImage(
        {
            .format = vk.depthFormat,
            .usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
            .aspect = VK_IMAGE_ASPECT_DEPTH_BIT,
            .imageFailure = u"vkCreateImage r_depthBufferMS",
            .viewFailure = u"vkCreateImageView r_depthBufferMS",
        },
        &vk.r_depthBufferMS);
}

}  // namespace

// A resize that comes in while a box is open only sets the waiting flag; it is carried out here
// once the making is over. This calls back into this function through recreateDesktopSwapchain,
// and repeats as long as new resizes arrive during each making.
void createDesktopSwapchain() {
    g_makingSwapchain = true;
    makeDesktopSwapchain();
    // Must be cleared before the recreation below, which would otherwise see a making in progress
    // and merely set the waiting flag again.
    g_makingSwapchain = false;
    if (g_recreationWaiting) {
        // Cleared before the call, so that a resize arriving during the recreation is noted afresh
        // and not wiped out afterwards.
        g_recreationWaiting = false;
        recreateDesktopSwapchain();
    }
}

// Destroys what depends on the window's size and makes it again; the surface, the fences, the
// semaphores and the command buffers stay. It also works when an earlier making failed halfway, as
// Vulkan ignores null handles on destruction.
void recreateDesktopSwapchain() {
    VulkanContext& vk = context();
    if (vk.device == VK_NULL_HANDLE || vk.surface == VK_NULL_HANDLE) return;
    if (g_makingSwapchain) {
        g_recreationWaiting = true;
        return;
    }
    // Frames still in flight may be using the images and views, and Vulkan forbids destroying them
    // until that work is done.
    vkDeviceWaitIdle(vk.device);
    // Cleared as they go, so that nothing is destroyed twice should the new
    // swapchain not come about.
    destroyImageAllocation(vk.device, &vk.r_depthBufferMS);
    destroyImageAllocation(vk.device, &vk.r_colorBufferMS);
    // Only the views are destroyed here. The images belong to the swapchain and go with it, so
    // their handles are just cleared; the views go first because they refer to those images.
    for (SwapchainImage& entry : vk.swapchainImages) {
        vkDestroyImageView(vk.device, entry.view, nullptr);
        entry = {};
    }
    vkDestroySwapchainKHR(vk.device, vk.swapchain, nullptr);
    vk.swapchain = VK_NULL_HANDLE;
    createDesktopSwapchain();
}

// Makes one fence and two semaphores for each frame in flight, then the command pools and buffers.
// A failed object becomes null and the loop goes on with the rest. The existing handles are
// overwritten and not destroyed, so this is meant to run once per device.
void createFrameSync() {
    VulkanContext& vk = context();
    if (vk.device == VK_NULL_HANDLE) return;
    // Created signalled, so that a wait on a frame's fence before its first submission returns at
    // once instead of blocking forever.
    const VkFenceCreateInfo fence = {
        .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO,
        .pNext = nullptr,
        .flags = VK_FENCE_CREATE_SIGNALED_BIT,
    };
    const VkSemaphoreCreateInfo semaphore = {
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
    };
    for (uint32_t i = 0; i < kFramesInFlight; ++i) {
        if (vkCreateFence(vk.device, &fence, nullptr, &vk.frameFences[i]) != VK_SUCCESS) {
            vk.frameFences[i] = VK_NULL_HANDLE;
            showFatalErrorBox(u"vkCreateFence");
        }
        // Two semaphores per frame keep the two waits apart: one for the acquired image before
        // drawing, one for the finished drawing before presentation.
        if (vkCreateSemaphore(vk.device, &semaphore, nullptr, &vk.imageAcquiredSemaphores[i]) != VK_SUCCESS) {
            vk.imageAcquiredSemaphores[i] = VK_NULL_HANDLE;
            showFatalErrorBox(u"vkCreateSemaphore");
        }
        if (vkCreateSemaphore(vk.device, &semaphore, nullptr, &vk.renderDoneSemaphores[i]) != VK_SUCCESS) {
            vk.renderDoneSemaphores[i] = VK_NULL_HANDLE;
            showFatalErrorBox(u"vkCreateSemaphore");
        }
    }
    // Uses the same count as the loop above, so a frame's index selects its buffers as well as its
    // fence and semaphores.
    createCommandPoolsWithBuffers(vk.commandPools, vk.commandBuffers, kFramesInFlight);
}
