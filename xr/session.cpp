/*
 * Turns a found OpenXR system and the Vulkan device into a session with what is needed to draw
 * into it. createSession drives it: it makes the session, then createXrSwapchain reads the view
 * sizes and image formats and builds the colour and depth images, then come the pipelines, command
 * buffers and upload buffers, and last the reference space and input. The steps share state only
 * through XrContext, where a null handle, a zero size or an undefined format tells a later step to
 * skip its work. A failure is therefore reported and passed over, and the remaining steps still
 * run. The chooser functions touch no OpenXR or Vulkan object.
 */
#include "xr/session.h"

#include "core/console.h"
#include "core/fatal_error.h"
#include "core/memory.h"
#include "render/memory.h"
#include "xr/headset_renderer.h"
#include "xr/input.h"
#include "xr/xr_report.h"

namespace {

constexpr XrViewConfigurationType kViewConfiguration = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
constexpr uint32_t kLayersPerImage = kEyeCount;  // layer 0 left eye, layer 1 right eye
constexpr XrSwapchainUsageFlags kColorUsage = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
constexpr uint32_t kLargestSampleCount = 64;  // VK_SAMPLE_COUNT_64_BIT
constexpr VkFormat kPreferredColorFormat = VK_FORMAT_R8G8B8A8_SRGB;
constexpr VkFormat kSecondColorFormat = VK_FORMAT_B8G8R8A8_SRGB;

// The formats a colour attachment of the program may have: sRGB with red,
// green and blue, then the 8-bit UNORM ones it falls back on, in the order it
// prefers them.
struct NamedFormat {
    VkFormat format;
    const char* name;
    // firstListed selects rows by this flag. False means that colours are stored without sRGB
    // encoding.
    bool srgb;
};
// The table's order decides only among the UNORM rows. Past the two preferred formats, an sRGB
// format is taken in the order of the runtime's list.
constexpr NamedFormat kColorFormats[] = {
    {VK_FORMAT_R8G8B8A8_SRGB, "R8G8B8A8_SRGB", true},
    {VK_FORMAT_B8G8R8A8_SRGB, "B8G8R8A8_SRGB", true},
    {VK_FORMAT_A8B8G8R8_SRGB_PACK32, "A8B8G8R8_SRGB_PACK32", true},
    {VK_FORMAT_R8G8B8_SRGB, "R8G8B8_SRGB", true},
    {VK_FORMAT_B8G8R8_SRGB, "B8G8R8_SRGB", true},
    {VK_FORMAT_R8G8B8A8_UNORM, "R8G8B8A8_UNORM", false},
    {VK_FORMAT_B8G8R8A8_UNORM, "B8G8R8A8_UNORM", false},
};

// Null means that the program can't render into the format, which is how firstListed passes over
// depth formats and others that a runtime may list.
const NamedFormat* namedFormat(VkFormat format) {
    for (const NamedFormat& named : kColorFormats) {
        if (named.format == format) return &named;
    }
    return nullptr;
}

bool listed(const int64_t* formats, uint32_t count, VkFormat format) {
    for (uint32_t i = 0; i < count; ++i) {
        // The enum is widened to 64 bits for the comparison, so a large runtime value can't match
        // by losing its upper bits.
        if (formats[i] == format) return true;
    }
    return false;
}

// The first listed format of the kind asked for, in the runtime's order.
VkFormat firstListed(const int64_t* formats, uint32_t count, bool srgb) {
    for (uint32_t i = 0; i < count; ++i) {
        const VkFormat format = static_cast<VkFormat>(formats[i]);
        // The runtime's values are 64 bits wide and VkFormat is narrower. Converting back and
        // comparing rejects a value that didn't survive the cast: 4294967339 could otherwise be
        // cut to 43, which is VK_FORMAT_R8G8B8A8_SRGB.
        const NamedFormat* named = static_cast<int64_t>(format) == formats[i] ? namedFormat(format) : nullptr;
        if (named != nullptr && named->srgb == srgb) return format;
    }
    return VK_FORMAT_UNDEFINED;
}

// The preferred format is the one choice that prints nothing. In the two cases that print a
// looked-up name the format came out of kColorFormats, so colorFormatName can't give null there.
void writeColorFormatChoice(const ColorFormatPick& pick) {
    ConsoleStream console = openConsole();
    switch (pick.choice) {
        case ColorFormatChoice::preferred:
            break;
        case ColorFormatChoice::bgra:
            console.write("\nOpenXR offers no R8G8B8A8_SRGB swapchain: using B8G8R8A8_SRGB");
            break;
        case ColorFormatChoice::firstSrgb:
            console.write("\nOpenXR offers neither R8G8B8A8_SRGB nor B8G8R8A8_SRGB swapchains: using ")
                .write(colorFormatName(pick.format));
            break;
        case ColorFormatChoice::linear:
            console.write("\nOpenXR offers no sRGB swapchain format: using ")
                .write(colorFormatName(pick.format))
                .write(", colours written linear, without sRGB encoding");
            break;
        case ColorFormatChoice::none:
            console.write(
                "\nOpenXR offers no swapchain format the program can render into: the headset is not rendered");
            break;
    }
}

// The two-call idiom into a list from the ShortArena that the caller
// releases. `call(capacity, &count, items)` is the enumeration. Either
// failure is reported and leaves the list empty; the list holds what the
// second call wrote, never more than the first call's count.
template <typename T, typename Call>
void enumerateInto(const XrContext* xr, FixedArray<T>* list, const T& blank, Call call, const char* countMessage,
                   const char* fillMessage) {
    uint32_t count = 0;
    // The count is put back to zero after a failure, whatever the call left in it, so that the
    // list is made empty and the second call is skipped.
    if (reportXrFailure(xr, call(0, &count, nullptr), countMessage)) count = 0;
    list->init(count);
    // OpenXR reads the type and next fields of each output structure before filling it, so the
    // elements must hold the blank's values before the second call.
    for (uint32_t i = 0; i < count; ++i) list->items[i] = blank;
    if (count == 0) return;
    uint32_t written = 0;
    if (reportXrFailure(xr, call(count, &written, list->items), fillMessage)) written = 0;
    // The list may shrink but not grow: with room for 5 and 3 written it ends with 3, so callers
    // never read a blank element as an answer.
    list->count = written < count ? written : count;
}

void writeViews(FixedArray<XrViewConfigurationView>& views) {
    ConsoleStream console = openConsole();
    for (uint16_t j = 0; j < views.size(); ++j) {
        const XrViewConfigurationView& view = *views.at(j);
        console.write("\nConfig Views ").writeNumber(j);
        console.write("\nResolution,   rec/max: ")
            .writeNumber(view.recommendedImageRectWidth)
            .write("x")
            .writeNumber(view.recommendedImageRectHeight)
            .write(" / ")
            .writeNumber(view.maxImageRectWidth)
            .write("x")
            .writeNumber(view.maxImageRectHeight);
        console.write("\nSample Count, rec/max: ")
            .writeNumber(view.recommendedSwapchainSampleCount)
            .write("/")
            .writeNumber(view.maxSwapchainSampleCount);
    }
}

// Only warns: view 0's values serve both eyes either way. A configuration of
// one view has no second width to compare.
void warnAboutViews(FixedArray<XrViewConfigurationView>& views) {
    // The checks below read element 0, which an empty list doesn't have.
    if (views.size() == 0) return;
    ConsoleStream console = openConsole();
    if (views.at(0)->recommendedSwapchainSampleCount != 1) console.write("\nOpenXR recommended sample count is not 1");
    if (views.size() >= 2 && views.at(0)->recommendedImageRectWidth != views.at(1)->recommendedImageRectWidth) {
        console.write("\nOpenXR recommends different res for eyes");
    }
}

// Needs a live session and a chosen format. One swapchain serves both eyes, as an array image with
// a layer for each, so a single multiview draw can fill it.
void createColorSwapchain(XrContext* xr) {
    const XrSwapchainCreateInfo info{
        .type = XR_TYPE_SWAPCHAIN_CREATE_INFO,
        .next = nullptr,
        .createFlags = 0,
        .usageFlags = kColorUsage,
        .format = xr->m_colorFormat,
        .sampleCount = xr->m_sampleCount,
        .width = xr->m_width,
        .height = xr->m_height,
        .faceCount = 1,
        .arraySize = kLayersPerImage,
        .mipCount = 1,
    };
    if (reportXrFailure(xr, xrCreateSwapchain(xr->m_session, &info, &xr->m_swapchain),
                        "\nFailed to create OXR color swapchain ")) {
        // createXrSwapchain tests this handle for null before it asks for images.
        xr->m_swapchain = XR_NULL_HANDLE;
    }
}

// The runtime's images in a list of its own count; the first slots are kept.
void takeSwapchainImages(XrContext* xr, FixedArray<XrSwapchainImageVulkanKHR>* images) {
    // The type must be set in each element, since the runtime sees the array only through the base
    // header pointer and tells the structure by it.
    const XrSwapchainImageVulkanKHR blank{.type = XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR, .next = nullptr, .image = {}};
    enumerateInto(
        xr, images, blank,
        [xr](uint32_t capacity, uint32_t* count, XrSwapchainImageVulkanKHR* items) {
            return xrEnumerateSwapchainImages(xr->m_swapchain, capacity, count,
                                              reinterpret_cast<XrSwapchainImageBaseHeader*>(items));
        },
        "\nFailed to enum OXR color img ", "\nFailed to get OXR swapchain color img ");
    // With 10 images from the runtime the count is 8 and images 8 and 9 get no slot; with 3 it is
    // 3. createColorViews loops to this count, so it stays within the array.
    xr->m_swapchainImageCount = images->size() < kHeadsetImageSlots ? images->size() : kHeadsetImageSlots;
    for (uint32_t i = 0; i < xr->m_swapchainImageCount; ++i) xr->m_swapchainImages[i].image = images->at(i)->image;
}

// A 2D-array view of both eyes' layers.
VkImageViewCreateInfo layerView(VkImage image, VkFormat format, VkImageAspectFlags aspect) {
    // The view covers mip level 0 alone and both layers, with the colour channels unswapped. The
    // colour and depth views share it so that their layers match eye for eye.
    return VkImageViewCreateInfo{
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .image = image,
        .viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY,
        .format = format,
        .components = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A},
        .subresourceRange = {aspect, 0, 1, 0, kLayersPerImage},
    };
}

// Size, layer count and sample count are the same as the swapchain's, because the two are
// attachments of the same draw. The size and sample count must have passed headsetViewUsable:
// Vulkan allows no zero extent, and the sample count is cast straight to a flag bit.
void createDepthImage(XrContext* xr) {
    const VkDevice device = g_app.vulkanContext->device;
    // Transient usage lets the image live in lazily allocated memory where the device has it. In
    // return Vulkan allows it no usage other than as an attachment, so it can't be sampled or
    // copied.
    const VkImageCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = xr->m_depthFormat,
        .extent = {xr->m_width, xr->m_height, 1},
        .mipLevels = 1,
        .arrayLayers = kLayersPerImage,
        .samples = static_cast<VkSampleCountFlagBits>(xr->m_sampleCount),
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    if (vkCreateImage(device, &info, nullptr, &xr->m_depth) != VK_SUCCESS) {
        xr->m_depth = VK_NULL_HANDLE;
        showFatalErrorBox(u"vkCreateImage OpenXR m_depth");
        // Returning here leaves m_depthMemory null, which makes createDepthView do nothing.
        return;
    }
    ImageAllocation depth{xr->m_depth, VK_NULL_HANDLE, VK_NULL_HANDLE};
    allocateImageMemory(xr->m_depth, &depth);
    xr->m_depthMemory = depth.memory;
}

void createDepthView(XrContext* xr) {
    // A view needs an image with its memory.
    if (xr->m_depthMemory == VK_NULL_HANDLE) return;
    const VkImageViewCreateInfo view = layerView(xr->m_depth, xr->m_depthFormat, VK_IMAGE_ASPECT_DEPTH_BIT);
    if (vkCreateImageView(g_app.vulkanContext->device, &view, nullptr, &xr->m_depthView) != VK_SUCCESS) {
        xr->m_depthView = VK_NULL_HANDLE;
        showFatalErrorBox(u"vkCreateImageView r_depthBufferMS");
    }
}

// A failed view is reported by its index and left null, and the loop goes on, so one bad image
// doesn't cost the others their views.
void createColorViews(XrContext* xr) {
    // One description serves all the images; just its image field changes from one pass of the
    // loop to the next.
    VkImageViewCreateInfo info = layerView(VK_NULL_HANDLE, xr->m_colorFormat, VK_IMAGE_ASPECT_COLOR_BIT);
    for (uint16_t i = 0; i < xr->m_swapchainImageCount; ++i) {
        SwapchainImage& image = xr->m_swapchainImages[i];
        if (image.image == VK_NULL_HANDLE) continue;
        info.image = image.image;
        if (vkCreateImageView(g_app.vulkanContext->device, &info, nullptr, &image.view) != VK_SUCCESS) {
            image.view = VK_NULL_HANDLE;
            openConsole().write("\nFailed to create color img view for ").writeNumber(i);
        }
    }
}

}  // namespace

const char* colorFormatName(VkFormat format) {
    const NamedFormat* named = namedFormat(format);
    return named != nullptr ? named->name : nullptr;
}

// Tries the two favoured formats by name, then any sRGB format, then UNORM. For a list of
// B8G8R8_SRGB then R8G8B8_SRGB the result is B8G8R8_SRGB, the runtime's first.
ColorFormatPick chooseColorFormat(const int64_t* formats, uint32_t count) {
    // An empty list also comes from a missing session. The format then stays defined, so
    // createSession can still build the pipelines.
    if (count == 0 || listed(formats, count, kPreferredColorFormat)) {
        return {kPreferredColorFormat, ColorFormatChoice::preferred};
    }
    if (listed(formats, count, kSecondColorFormat)) return {kSecondColorFormat, ColorFormatChoice::bgra};
    const VkFormat srgb = firstListed(formats, count, true);
    if (srgb != VK_FORMAT_UNDEFINED) return {srgb, ColorFormatChoice::firstSrgb};
    // OpenXR reads these as linear values: the colours go into them as they
    // are, which the runtime shows right (with the banding of 8 linear bits).
    for (const NamedFormat& named : kColorFormats) {
        // The outer loop runs over the table, so its order wins here: a list of B8G8R8A8_UNORM
        // then R8G8B8A8_UNORM gives R8G8B8A8_UNORM.
        if (!named.srgb && listed(formats, count, named.format)) return {named.format, ColorFormatChoice::linear};
    }
    return {VK_FORMAT_UNDEFINED, ColorFormatChoice::none};
}

XrReferenceSpaceType chooseReferenceSpace(const XrReferenceSpaceType* spaces, uint32_t count) {
    if (count == 0) return XR_REFERENCE_SPACE_TYPE_STAGE;
    for (uint32_t i = 0; i < count; ++i) {
        if (spaces[i] == XR_REFERENCE_SPACE_TYPE_STAGE) return XR_REFERENCE_SPACE_TYPE_STAGE;
    }
    return XR_REFERENCE_SPACE_TYPE_LOCAL;
}

bool headsetViewUsable(const XrContext* xr) {
    const uint32_t samples = xr->m_sampleCount;
    // A power of two has a single bit set: 4 & 3 is 0 and passes, 6 & 5 is 4 and fails. Zero needs
    // its own test because 0 & (0 - 1) is also 0.
    const bool samplesValid = samples != 0 && samples <= kLargestSampleCount && (samples & (samples - 1)) == 0;
    return xr->m_width != 0 && xr->m_height != 0 && samplesValid;
}

// The order matters. createXrSwapchain needs the session, and it sets the size, sample count and
// formats that the pipeline condition below reads.
void createSession(XrContext* xr) {
    if (xr->m_systemFound != 1) return;
    const VulkanContext& vk = *g_app.vulkanContext;
    // Without a device there is nothing to bind a session to; its failure
    // was reported when it happened.
    if (vk.device != VK_NULL_HANDLE) {
        // The session is tied to this device and to queue 0 of the graphics family. OpenXR
        // requires the runtime's Vulkan graphics requirements to have been queried before the
        // session is created, or the creation fails.
        const XrGraphicsBindingVulkanKHR binding{
            .type = XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR,
            .next = nullptr,
            .instance = vk.instance,
            .physicalDevice = vk.physicalDevice,
            .device = vk.device,
            .queueFamilyIndex = vk.graphicsQueueFamily,
            .queueIndex = 0,
        };
        const XrSessionCreateInfo info{
            .type = XR_TYPE_SESSION_CREATE_INFO, .next = &binding, .createFlags = 0, .systemId = xr->m_systemId};
        if (reportXrFailure(xr, xrCreateSession(xr->m_instance, &info, &xr->m_session),
                            "\nFailed to create OpenXR session ")) {
            // Null is what the later steps test to skip the calls that need a session.
            xr->m_session = XR_NULL_HANDLE;
        }
    }
    // Called without a session too: the view sizes depend on the instance and system alone, and
    // the depth image needs only the device.
    createXrSwapchain(xr);
    if (vk.device != VK_NULL_HANDLE) {
        createHeadsetPipelineLayout(xr);
        // Pipelines are built for a particular colour format and sample count, so both must be
        // valid first. The layout, command buffers and upload buffers are made without this
        // condition.
        if (headsetViewUsable(xr) && xr->m_colorFormat != VK_FORMAT_UNDEFINED) createHeadsetPipelines(xr);
        createHeadsetCommandBuffers(xr);
        createUploadBuffers(xr);
    }
    createReferenceSpace(xr);
}

void createXrSwapchain(XrContext* xr) {
    FixedArray<XrViewConfigurationView> views;
    const XrViewConfigurationView blankView{.type = XR_TYPE_VIEW_CONFIGURATION_VIEW, .next = nullptr};
    enumerateInto(
        xr, &views, blankView,
        [xr](uint32_t capacity, uint32_t* count, XrViewConfigurationView* items) {
            return xrEnumerateViewConfigurationViews(xr->m_instance, xr->m_systemId, kViewConfiguration, capacity,
                                                     count, items);
        },
        "\nFailed to get OXR view configuration views count. ", "\nFailed to get OXR view configuration views. ");
    // With no views the size and sample count stay at zero, and headsetViewUsable then turns
    // rendering off below.
    if (views.size() > 0) {
        xr->m_width = views.at(0)->recommendedImageRectWidth;
        xr->m_height = views.at(0)->recommendedImageRectHeight;
        xr->m_sampleCount = views.at(0)->recommendedSwapchainSampleCount;
    }
    writeViews(views);

    FixedArray<int64_t> formats;
    if (xr->m_session != XR_NULL_HANDLE) {
        enumerateInto(
            xr, &formats, int64_t{0},
            [xr](uint32_t capacity, uint32_t* count, int64_t* items) {
                return xrEnumerateSwapchainFormats(xr->m_session, capacity, count, items);
            },
            "\nFailed to get OXR swapchain format cap ", "\nFailed to get OXR swapchain formats ");
    } else {
        // The list must be initialised on this path as well, since data, size and release are
        // called on it further down.
        formats.init(0);
    }
    const ColorFormatPick colorFormat = chooseColorFormat(formats.data(), formats.size());
    writeColorFormatChoice(colorFormat);
    xr->m_colorFormat = colorFormat.format;
    xr->m_depthFormat = VK_FORMAT_D32_SFLOAT;
    warnAboutViews(views);

    // Without a format to render into there is no swapchain, nor a depth image.
    if (!headsetViewUsable(xr)) {
        openConsole().write("\nNo usable OpenXR view: the headset is not rendered");
    } else if (colorFormat.choice != ColorFormatChoice::none) {
        if (xr->m_session != XR_NULL_HANDLE) createColorSwapchain(xr);
        // Null here means either that there was no session or that the creation failed; the image
        // count then stays at zero and createColorViews has nothing to do.
        if (xr->m_swapchain != XR_NULL_HANDLE) {
            FixedArray<XrSwapchainImageVulkanKHR> images;
            takeSwapchainImages(xr, &images);
            images.release();
        }
        if (g_app.vulkanContext->device != VK_NULL_HANDLE) {
            // The image and its memory come before createDepthView, which checks for that memory.
            createDepthImage(xr);
            createColorViews(xr);
            createDepthView(xr);
        }
    }
    // The lists are given back in the reverse of the order they were taken: images above, then
    // formats, then views.
    formats.release();
    views.release();
}

void createReferenceSpace(XrContext* xr) {
    FixedArray<XrReferenceSpaceType> spaces;
    if (xr->m_session != XR_NULL_HANDLE) {
        enumerateInto(
            xr, &spaces, XrReferenceSpaceType{},
            [xr](uint32_t capacity, uint32_t* count, XrReferenceSpaceType* items) {
                return xrEnumerateReferenceSpaces(xr->m_session, capacity, count, items);
            },
            "\nError xrEnumReferenceSpaces 1. ", "\nError xrEnumReferenceSpaces 2. ");
        const XrReferenceSpaceType type = chooseReferenceSpace(spaces.data(), spaces.size());
        // An empty list gives the stage and so no message; if the runtime has no stage after all,
        // the creation below reports it.
        if (type != XR_REFERENCE_SPACE_TYPE_STAGE) {
            openConsole().write("\nOpenXR offers no stage space: using the local space");
        }
        // The identity pose puts the space exactly at the origin of its reference. Its rotation
        // has w = 1, because OpenXR rejects an all-zero quaternion as an invalid pose.
        const XrReferenceSpaceCreateInfo info{
            .type = XR_TYPE_REFERENCE_SPACE_CREATE_INFO,
            .next = nullptr,
            .referenceSpaceType = type,
            .poseInReferenceSpace = kIdentityPose,
        };
        if (reportXrFailure(xr, xrCreateReferenceSpace(xr->m_session, &info, &xr->m_appSpace),
                            "\nError xrCreateReferenceSpace. ")) {
            xr->m_appSpace = XR_NULL_HANDLE;
        } else {
            // Recorded only on success, so the type describes a space that exists.
            xr->m_appSpaceType = type;
        }
    } else {
        spaces.init(0);
    }
    // The order is fixed by OpenXR: once an action set is attached to a session, no action can be
    // added to it and no bindings suggested for it. These three calls are made without a session
    // too.
    createActions(xr);
    attachActionSet(xr);
    createHandSpaces(xr);
    spaces.release();
}
