// The colour format and the reference space taken from what the runtime
// lists: its first choice when it is there, the fallbacks in their order.
#include <gtest/gtest.h>

#include <vector>

#include "xr/session.h"

namespace {

// The choice is compared as well as the format, because R8G8B8A8_SRGB is the answer in two
// different situations: preferred, and noSrgb when the list holds nothing usable.
struct FormatCase {
    const char* name;
    std::vector<int64_t> listed;
    VkFormat format;
    ColorFormatChoice choice;
};

TEST(ColorFormat, ThePreferredThenBgraThenTheFirstSrgbThenAnUnormFormat) {
    const FormatCase cases[] = {
        {"preferred among others",
         {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB},
         VK_FORMAT_R8G8B8A8_SRGB,
         ColorFormatChoice::preferred},
        {"preferred alone", {VK_FORMAT_R8G8B8A8_SRGB}, VK_FORMAT_R8G8B8A8_SRGB, ColorFormatChoice::preferred},
        {"BGRA after other sRGB formats",
         {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_A8B8G8R8_SRGB_PACK32, VK_FORMAT_B8G8R8A8_SRGB},
         VK_FORMAT_B8G8R8A8_SRGB,
         ColorFormatChoice::bgra},
        {"first sRGB format",
         {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_D32_SFLOAT, VK_FORMAT_A8B8G8R8_SRGB_PACK32, VK_FORMAT_R8G8B8_SRGB},
         VK_FORMAT_A8B8G8R8_SRGB_PACK32,
         ColorFormatChoice::firstSrgb},
        {"three-channel sRGB", {VK_FORMAT_B8G8R8_SRGB}, VK_FORMAT_B8G8R8_SRGB, ColorFormatChoice::firstSrgb},
        // Without green and blue the test's colours could not be shown.
        {"sRGB without all colours, then UNORM",
         {VK_FORMAT_R8_SRGB, VK_FORMAT_R8G8_SRGB, VK_FORMAT_R8G8B8A8_UNORM},
         VK_FORMAT_R8G8B8A8_UNORM,
         ColorFormatChoice::linear},
        {"UNORM only: RGBA before BGRA",
         {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
         VK_FORMAT_R8G8B8A8_UNORM,
         ColorFormatChoice::linear},
        {"BGRA UNORM among depth formats",
         {VK_FORMAT_D32_SFLOAT, VK_FORMAT_B8G8R8A8_UNORM},
         VK_FORMAT_B8G8R8A8_UNORM,
         ColorFormatChoice::linear},
        // Never a format the runtime did not list.
        {"compressed sRGB only", {VK_FORMAT_BC7_SRGB_BLOCK}, VK_FORMAT_UNDEFINED, ColorFormatChoice::none},
        {"depth and float only",
         {VK_FORMAT_D32_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
         VK_FORMAT_UNDEFINED,
         ColorFormatChoice::none},
        // A value beyond 32 bits is no format, whatever its low bits say.
        {"an sRGB format plus 2^32",
         {int64_t{VK_FORMAT_A8B8G8R8_SRGB_PACK32} + (int64_t{1} << 32)},
         VK_FORMAT_UNDEFINED,
         ColorFormatChoice::none},
        {"a UNORM format plus 2^32",
         {int64_t{VK_FORMAT_R8G8B8A8_UNORM} + (int64_t{1} << 32)},
         VK_FORMAT_UNDEFINED,
         ColorFormatChoice::none},
        {"nothing listed", {}, VK_FORMAT_R8G8B8A8_SRGB, ColorFormatChoice::preferred},
    };
    for (const FormatCase& c : cases) {
        const ColorFormatPick pick = chooseColorFormat(c.listed.data(), uint32_t(c.listed.size()));
        EXPECT_EQ(pick.format, c.format) << c.name;
        EXPECT_EQ(pick.choice, c.choice) << c.name;
    }
}

TEST(ColorFormat, NamesOnlyTheFormatsItRendersInto) {
    EXPECT_STREQ(colorFormatName(VK_FORMAT_R8G8B8A8_SRGB), "R8G8B8A8_SRGB");
    EXPECT_STREQ(colorFormatName(VK_FORMAT_B8G8R8A8_SRGB), "B8G8R8A8_SRGB");
    EXPECT_STREQ(colorFormatName(VK_FORMAT_A8B8G8R8_SRGB_PACK32), "A8B8G8R8_SRGB_PACK32");
    EXPECT_STREQ(colorFormatName(VK_FORMAT_R8G8B8A8_UNORM), "R8G8B8A8_UNORM");
    EXPECT_STREQ(colorFormatName(VK_FORMAT_B8G8R8A8_UNORM), "B8G8R8A8_UNORM");
    EXPECT_EQ(colorFormatName(VK_FORMAT_R8_SRGB), nullptr);
    EXPECT_EQ(colorFormatName(VK_FORMAT_R16G16B16A16_SFLOAT), nullptr);
}

// The reference spaces a runtime lists, in its order, and the one that should be taken from them.
struct SpaceCase {
    const char* name;
    std::vector<XrReferenceSpaceType> listed;
    XrReferenceSpaceType space;
};

// The stage is taken at any place in the list. Local is the answer only for a list that has
// entries but no stage, even when another space is listed before it; an empty list keeps the
// stage.
TEST(ReferenceSpace, TheStageWhenListedElseLocal) {
    const SpaceCase cases[] = {
        {"all three",
         {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL, XR_REFERENCE_SPACE_TYPE_STAGE},
         XR_REFERENCE_SPACE_TYPE_STAGE},
        {"stage first", {XR_REFERENCE_SPACE_TYPE_STAGE, XR_REFERENCE_SPACE_TYPE_VIEW}, XR_REFERENCE_SPACE_TYPE_STAGE},
        {"no stage", {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL}, XR_REFERENCE_SPACE_TYPE_LOCAL},
        {"unbounded but no stage",
         {XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT, XR_REFERENCE_SPACE_TYPE_LOCAL},
         XR_REFERENCE_SPACE_TYPE_LOCAL},
        // The list could not be read: nothing says the stage is missing.
        {"nothing listed", {}, XR_REFERENCE_SPACE_TYPE_STAGE},
    };
    for (const SpaceCase& c : cases) {
        EXPECT_EQ(chooseReferenceSpace(c.listed.data(), uint32_t(c.listed.size())), c.space) << c.name;
    }
}

}  // namespace
