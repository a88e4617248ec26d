// Loading a shader stage from the executable's resources: what happens
// before any Vulkan call, for missing and malformed programs.
#include <gtest/gtest.h>

#include <cstring>

#include "render/pipelines.h"
#include "render/shader_programs.h"
#include "tests/support/stdout_capture.h"

namespace {

// No resource with this number may be linked into the test executable, or the test of the missing
// program would take another path.
constexpr uint16_t kAbsentResource = 105;
constexpr uint16_t kNotSpirvResource = 9001;  // the tests' own fixture file

TEST(LoadShaderStage, AnAbsentResourceSaysSoAndLeavesTheRecordAsItWas) {
    VkPipelineShaderStageCreateInfo record;
    // A recognisable pattern instead of zeros, so that even clearing a field to zero would show up
    // in the comparison.
    std::memset(&record, 0x5A, sizeof(record));
    VkPipelineShaderStageCreateInfo before = record;
    const std::string printed =
        qmx_test::captureStandardOutput([&] { loadShaderStage(kAbsentResource, VK_SHADER_STAGE_VERTEX_BIT, &record); });
    EXPECT_EQ(printed, "\nFailed to open shader file");
    EXPECT_EQ(std::memcmp(&record, &before, sizeof(record)), 0);
}

TEST(LoadShaderStage, BytesThatAreNotSpirvAreRefusedBeforeVulkanSeesThem) {
    VkPipelineShaderStageCreateInfo record = {};
    const std::string printed = qmx_test::captureStandardOutput(
        [&] { loadShaderStage(kNotSpirvResource, VK_SHADER_STAGE_FRAGMENT_BIT, &record); });
    EXPECT_EQ(printed, "\nError during shader compilation");
    // Stage and entry name are filled in even though the load failed, so a null module is what
    // tells a caller that the record is unusable.
    EXPECT_EQ(record.module, VK_NULL_HANDLE);
    EXPECT_EQ(record.stage, VK_SHADER_STAGE_FRAGMENT_BIT);
    EXPECT_STREQ(record.pName, "main");
}

TEST(SpirvCheck, WholeAlignedWordsBeginningWithTheMagicNumber) {
    // The SPIR-V magic number 0x07230203 in little-endian byte order, with zeros after it. The
    // array has 24 bytes so that the 22-byte range and the one starting at offset 1 stay inside
    // it.
    alignas(4) uint8_t words[24] = {0x03, 0x02, 0x23, 0x07};
    // Twenty bytes are the five words of a SPIR-V header, the shortest length accepted here.
    EXPECT_TRUE(isSpirvModule({words, 20}));
    EXPECT_FALSE(isSpirvModule({words, 22})) << "not whole words";
    EXPECT_FALSE(isSpirvModule({words, 16})) << "shorter than the header";
    EXPECT_FALSE(isSpirvModule({words + 1, 20})) << "not aligned";
    words[0] = 0x04;
    EXPECT_FALSE(isSpirvModule({words, 20})) << "another magic number";
}

TEST(ShaderPrograms, EachIdIsEmbeddedAsSpirv) {
    for (uint16_t id : {kDesktopColourVertexShader, kDesktopColourFragmentShader, kDesktopTexturedVertexShader,
                        kDesktopTextFragmentShader, kHeadsetColourVertexShader, kHeadsetColourFragmentShader,
                        kHeadsetTexturedVertexShader, kHeadsetTextFragmentShader}) {
        PlatformResource resource;
        // ASSERT stops the test at a missing program, because the next check would otherwise read
        // a resource that was never filled.
        ASSERT_EQ(platformLoadResource(id, &resource), ResourceLookup::found) << id;
        EXPECT_TRUE(isSpirvModule(resource)) << id;
    }
}

}  // namespace
