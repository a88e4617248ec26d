// The renderer's portable decisions: name lists, the swapchain's extent,
// transform, composite alpha, usage, format and present mode, the
// memory-type search, and the picture sizes of an upload.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/globals.h"
#include "core/memory.h"
#include "render/desktop_swapchain.h"
#include "render/extension_names.h"
#include "render/memory.h"
#include "render/textures.h"
#include "tests/support/process.h"

namespace {

struct EqualityCase {
    const char* a;
    const char* b;
    bool equal;
};

// Two pairs differ only in that one name is a prefix of the other, and each is tried both ways
// round. A comparison that stops at the end of either string alone would pass one direction and
// fail the other. The surface/Surface row fixes that case matters.
TEST(StringsEqual, Table) {
    const EqualityCase cases[] = {
        {"VK_KHR_surface", "VK_KHR_surface", true},
        {"", "", true},
        {"VK_KHR_surface", "VK_KHR_surfacex", false},  // a longer name that begins with it
        {"VK_KHR_surfacex", "VK_KHR_surface", false},  // a prefix of it
        {"VK_KHR_surface", "VK_KHR_Surface", false},
        {"", "a", false},
        {"a", "", false},
        {"VK_KHR_swapchain", "VK_KHR_surface", false},
    };
    for (const EqualityCase& c : cases) {
        EXPECT_EQ(stringsEqual(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    }
}

// Runs mergeExtensionNames on lists built from plain vectors and hands back the result as strings,
// so that a test can state its inputs and the expected order on one line.
class NameMerge : public ::testing::Test {
protected:
    // Runs once before the fixture's first test. The null check skips the reservation when the
    // arena already exists in this process, because g_app outlives a single suite.
    static void SetUpTestSuite() {
        if (g_app.shortArena == nullptr) reserveMemory(4, 4);
    }

    // The program's names, then the runtime's, merged as the instance list is.
    std::vector<std::string> merge(const std::vector<const char*>& own, const std::vector<const char*>& runtime,
                                   uint32_t capacity = 64) {
        // The capacity is the caller's, so that a test can make the merge run out of room. The
        // names in `own` are pushed directly, without a duplicate check.
        FixedArray<const char*> target;
        target.init(capacity);
        for (const char* name : own) target.push(name);
        FixedArray<const char*> required;
        required.init(32);
        for (const char* name : runtime) required.push(name);
        mergeExtensionNames(&target, &required);
        // The names are copied into strings while both arrays are still held, so the returned
        // vector does not depend on storage that is released just below.
        std::vector<std::string> names(target.data(), target.data() + target.size());
        required.release();
        target.release();
        return names;
    }
};

TEST_F(NameMerge, TheProgramsNamesComeFirstThenTheNewRuntimeNamesInOrder) {
    const std::vector<const char*> own = {"VK_KHR_surface", "VK_KHR_win32_surface"};
    using Names = std::vector<std::string>;
    EXPECT_EQ(merge(own, {}), (Names{"VK_KHR_surface", "VK_KHR_win32_surface"}));
    EXPECT_EQ(merge(own, {"VK_KHR_surface"}), (Names{"VK_KHR_surface", "VK_KHR_win32_surface"}))
        << "a name the runtime requires again is enabled once";
    EXPECT_EQ(
        merge(own, {"VK_KHR_external_memory_capabilities", "VK_KHR_surface", "VK_KHR_get_physical_device_properties2"}),
        (Names{"VK_KHR_surface", "VK_KHR_win32_surface", "VK_KHR_external_memory_capabilities",
               "VK_KHR_get_physical_device_properties2"}));
    EXPECT_EQ(merge(own, {"VK_A", "VK_A", "VK_AB"}), (Names{"VK_KHR_surface", "VK_KHR_win32_surface", "VK_A", "VK_AB"}))
        << "a name pushed earlier in the same merge counts, a longer one is another name";
    EXPECT_EQ(merge(own, {"", "VK_A"}), (Names{"VK_KHR_surface", "VK_KHR_win32_surface", "", "VK_A"}))
        << "the empty name of a doubled space is a name like any other";
    // With room for two, the program's own name takes the first place and VK_A the second. VK_B is
    // dropped, and the names already stored are neither moved nor replaced.
    EXPECT_EQ(merge({"VK_KHR_swapchain"}, {"VK_A", "VK_B"}, 2), (Names{"VK_KHR_swapchain", "VK_A"}))
        << "a full list keeps what it has";
}

// Only the three extents are set. The other fields stay zero, so this serves the extent choice and
// not the transform, alpha or usage choices.
VkSurfaceCapabilitiesKHR capabilities(VkExtent2D current, VkExtent2D low, VkExtent2D high) {
    VkSurfaceCapabilitiesKHR c = {};
    c.currentExtent = current;
    c.minImageExtent = low;
    c.maxImageExtent = high;
    return c;
}

struct ExtentCase {
    VkExtent2D current;
    VkExtent2D low;
    VkExtent2D high;
    VkExtent2D expected;
};

TEST(SwapchainExtent, Table) {
    // Vulkan's special value for currentExtent: the surface has no size of its own and takes that
    // of the swapchain.
    constexpr uint32_t any = 0xFFFFFFFF;
    // Without a size from the surface, the default of 1280x720 is clamped on each axis. With
    // limits 1x800 to 1000x900, the width 1280 drops to 1000 and the height 720 rises to 800. In
    // the last row the width alone triggers this path: the height of 5 is ignored, and 1280x720 is
    // cut to 640x480.
    const ExtentCase cases[] = {
        {{800, 761}, {1, 1}, {4096, 4096}, {800, 761}},          // the window's own size, whatever the default
        {{any, any}, {1920, 1080}, {4096, 4096}, {1920, 1080}},  // raised to the minimum
        {{any, any}, {1, 1}, {1024, 768}, {1024, 720}},          // each axis on its own
        {{any, any}, {1, 1}, {4096, 4096}, {1280, 720}},         // the default
        {{any, any}, {1, 800}, {1000, 900}, {1000, 800}},
        {{any, 5}, {1, 1}, {640, 480}, {640, 480}},  // only the width says "any"
    };
    for (const ExtentCase& c : cases) {
        const VkExtent2D extent = chooseSwapchainExtent(capabilities(c.current, c.low, c.high));
        EXPECT_EQ(extent.width, c.expected.width) << c.current.width << "x" << c.current.height;
        EXPECT_EQ(extent.height, c.expected.height) << c.current.width << "x" << c.current.height;
    }
}

TEST(SwapchainTransform, IdentityWhenSupportedElseTheCurrentOne) {
    VkSurfaceCapabilitiesKHR c = {};
    c.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR | VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    // The current transform is deliberately not the identity, so the first expectation can hold
    // only if a supported identity is preferred to the current one.
    c.currentTransform = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    EXPECT_EQ(choosePreTransform(c), VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR);
    c.supportedTransforms = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    EXPECT_EQ(choosePreTransform(c), VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR);
}

// The order is opaque, pre-multiplied, post-multiplied, inherit. Rows with two bits show which of
// the pair wins. An empty mask still yields opaque, so the caller gets a usable single bit
// whatever it passes in.
TEST(CompositeAlpha, TheFirstSupportedInOrderOfPreference) {
    const struct {
        VkCompositeAlphaFlagsKHR supported;
        VkCompositeAlphaFlagBitsKHR expected;
    } cases[] = {
        {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR},
        {VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR | VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR,
         VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR},
        {VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
         VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR},
        {VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR},
        {0, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR},
    };
    for (const auto& c : cases) EXPECT_EQ(chooseCompositeAlpha(c.supported), c.expected) << c.supported;
}

// The result is built from a fixed set and is not a copy of the offer: storage is offered in the
// second call and left out, and with every bit offered just three come back. Colour attachment is
// present even for an offer of 0, since the renderer draws into these images.
TEST(SwapchainUsage, ColourAttachmentPlusTheTransfersOffered) {
    EXPECT_EQ(chooseSwapchainUsage(0), VkImageUsageFlags{VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT});
    EXPECT_EQ(chooseSwapchainUsage(VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_STORAGE_BIT),
              VkImageUsageFlags{VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT});
    EXPECT_EQ(chooseSwapchainUsage(~VkImageUsageFlags{0}),
              VkImageUsageFlags{VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                VK_IMAGE_USAGE_TRANSFER_DST_BIT});
}

TEST(SurfaceFormat, TheWantedPairElseTheFirstOfferedWithItsColourSpace) {
    const VkSurfaceFormatKHR srgb = {VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR srgbOtherSpace = {VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT};
    const VkSurfaceFormatKHR unorm = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    VkSurfaceFormatKHR chosen = {};

    // The wanted pair stands last, behind one entry that shares only its colour space and one that
    // shares only its format. Matching on a single field would stop too early and fail here.
    const VkSurfaceFormatKHR offered[] = {unorm, srgbOtherSpace, srgb};
    EXPECT_TRUE(chooseSurfaceFormat(offered, 3, &chosen));
    EXPECT_EQ(chosen.format, srgb.format);
    EXPECT_EQ(chosen.colorSpace, srgb.colorSpace);

    // The format only in another colour space does not count.
    const VkSurfaceFormatKHR elsewhere[] = {srgbOtherSpace, unorm};
    // False means that the wanted pair was not offered, yet `chosen` is still filled, from element
    // 0. Format and colour space come from the same entry, because a surface supports them only as
    // offered pairs.
    EXPECT_FALSE(chooseSurfaceFormat(elsewhere, 2, &chosen));
    EXPECT_EQ(chosen.format, srgbOtherSpace.format);
    EXPECT_EQ(chosen.colorSpace, srgbOtherSpace.colorSpace);

    // Seeded with a format that appears in neither list above, so an untouched value can be told
    // from one left by the earlier calls. With a count of 0 the null pointer must not be read.
    chosen = {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    EXPECT_FALSE(chooseSurfaceFormat(nullptr, 0, &chosen));
    EXPECT_EQ(chosen.format, VK_FORMAT_R8G8B8A8_UNORM) << "nothing offered leaves the earlier choice";
}

TEST(PresentMode, FifoRelaxedWhenOfferedElseFifo) {
    VkPresentModeKHR chosen = VK_PRESENT_MODE_IMMEDIATE_KHR;
    const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR,
                                    VK_PRESENT_MODE_FIFO_RELAXED_KHR};
    EXPECT_TRUE(choosePresentMode(all, 3, &chosen));
    EXPECT_EQ(chosen, VK_PRESENT_MODE_FIFO_RELAXED_KHR);
    // Mailbox comes first in this list and is still passed over: unlike the surface format, the
    // fallback is FIFO and not the first entry. Vulkan requires FIFO support of every surface that
    // can present. The call returns false but overwrites the relaxed mode left by the call before.
    const VkPresentModeKHR some[] = {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
    EXPECT_FALSE(choosePresentMode(some, 2, &chosen));
    EXPECT_EQ(chosen, VK_PRESENT_MODE_FIFO_KHR);
}

// Builds a device's memory table with one type for each element, in order, so the position in the
// vector is the type's index. The vector must not exceed VK_MAX_MEMORY_TYPES, the length of the
// fixed array it is written to. Heap indices stay 0.
VkPhysicalDeviceMemoryProperties memoryTypes(const std::vector<VkMemoryPropertyFlags>& flags) {
    VkPhysicalDeviceMemoryProperties properties = {};
    properties.memoryTypeCount = uint32_t(flags.size());
    for (size_t i = 0; i < flags.size(); ++i) properties.memoryTypes[i].propertyFlags = flags[i];
    return properties;
}

// Bit i of typeBits permits memory type i, as in VkMemoryRequirements. The index is compared only
// where `found` is true.
struct MemoryCase {
    uint32_t typeBits;
    VkMemoryPropertyFlags wanted;
    bool found;
    uint32_t index;
};

TEST(MemoryTypeSearch, TheFirstAllowedTypeWithEveryWantedFlag) {
    constexpr VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // 0: device-local; 1 and 2: host-visible and coherent; 3: all three.
    const VkPhysicalDeviceMemoryProperties properties =
        memoryTypes({local, visible | coherent, visible | coherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                     local | visible | coherent});
    // For 0b1110 with `local`, type 0 is masked out although it fits, types 1 and 2 lack the flag,
    // and the search reaches type 3. Extra flags on a type do no harm, but a single missing one
    // rules it out. The last row permits only type 4, which lies past the count of four.
    const MemoryCase cases[] = {
        {0b0110, visible, true, 1},  // types 1 and 2 both fit: the first wins
        {0b1111, local, true, 0},
        {0b1110, local, true, 3},
        {0b1111, kHostVisibleDeviceMemory, true, 3},  // not host memory alone
        {0b0111, kHostVisibleDeviceMemory, false, 0},
        {0, local, false, 0},
        {0xFFFFFFFF, VK_MEMORY_PROPERTY_PROTECTED_BIT, false, 0},
        {0b10000, local, false, 0},  // beyond the types there are
    };
    for (const MemoryCase& c : cases) {
        // No type has index 99, so a search that reports success without writing the index fails
        // the comparison below.
        uint32_t index = 99;
        EXPECT_EQ(searchMemoryTypes(properties, c.typeBits, c.wanted, &index), c.found)
            << c.typeBits << " " << c.wanted;
        if (c.found) {
            EXPECT_EQ(index, c.index) << c.typeBits << " " << c.wanted;
        }
    }
}

// findMemoryType does not return when nothing fits, so it runs in a child process and the test
// judges it by exit code and output.
TEST(MemoryTypeSearch, NoFittingTypeEndsTheProcessWithItsMessage) {
    const qmx_test::ChildResult child = qmx_test::runInChild([] {
        if (g_app.shortArena == nullptr) reserveMemory(4, 4);
        *g_app.memoryProperties = memoryTypes({VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT});
        findMemoryType(0b1, kHostVisibleDeviceMemory);
    });
    EXPECT_EQ(child.exitCode, kNoMemoryTypeExitCode);
    // The last line is closed even on this way out.
    EXPECT_EQ(child.output, "\nCannot find memory type suitable for the request. SEGFAULT'ing\n");
}

struct SizeCase {
    uint32_t width;
    uint32_t height;
    uint32_t bytes;
};

// A pixel takes 4 bytes. A width of 10 gives rows of 40 bytes, rounded up to 64, and two rows make
// 128. A width of 8 is exactly 32 bytes and gains no padding, while 9 needs 36 and goes to 64.
// Zero in either dimension gives 0.
TEST(PixelImage, ByteSizeRoundsRowsUpTo32Bytes) {
    const SizeCase cases[] = {
        {1024, 1024, 4194304}, {10, 2, 128}, {8, 3, 96}, {9, 1, 64}, {1, 1, 32}, {0, 5, 0}, {16, 0, 0},
    };
    for (const SizeCase& c : cases)
        EXPECT_EQ((PixelImage{c.width, c.height, nullptr}.byteSize()), c.bytes) << c.width << "x" << c.height;
}

TEST(PixelImage, FillSetsTheSizeAndEveryPixelAndNothingBeyond) {
    // Room for 24 bytes of pixels plus 4 guard bytes, which must keep the 0xEE pattern.
    uint8_t store[3 * 2 * 4 + 4];
    std::memset(store, 0xEE, sizeof(store));
    const uint8_t rgba[4] = {1, 2, 3, 255};
    PixelImage image = {};
    // The fill packs its rows tightly: pixel i lies at byte 4 * i, with no gap between the rows.
    // It therefore writes 24 bytes here, not the 64 that the rounded size of a 3x2 picture comes
    // to.
    fillPixelImage(&image, 3, 2, rgba, store);
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
    // The image points into the caller's buffer and makes no copy, so the buffer must outlive it.
    EXPECT_EQ(image.pixels, store);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(std::memcmp(store + 4 * i, rgba, 4), 0) << "pixel " << i;
    for (uint32_t i = 24; i < sizeof(store); ++i) EXPECT_EQ(store[i], 0xEE) << "byte " << i << " is beyond the picture";
}

}  // namespace
