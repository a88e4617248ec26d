// simxr as an outside application meets it: Debian's hello_xr, which nobody
// here wrote, under the OpenXR core validation layer.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "tests/support/hello_xr.h"

namespace simxr_test {
namespace {

using nlohmann::json;

// The formats on hello_xr's verbose line "Swapchain Formats: 43 [50] ...",
// in its order, the one it chose among them too; empty without the line.
std::vector<int64_t> formatsOffered(const std::string& console) {
    const std::string mark = "Swapchain Formats:";
    const size_t at = console.find(mark);
    if (at == std::string::npos) return {};
    std::string line = console.substr(at + mark.size(), console.find('\n', at) - at - mark.size());
    for (char& c : line) {
        if (c == '[' || c == ']' || c == '(' || c == ')') c = ' ';
    }
    std::istringstream words(line);
    std::vector<int64_t> formats;
    for (int64_t format = 0; words >> format;) formats.push_back(format);
    return formats;
}

struct FormatListCase {
    const char* name;
    json formats;  // the scenario's system.swapchain_formats; null for none
    std::vector<int64_t> offered;
};
void PrintTo(const FormatListCase& c, std::ostream* os) { *os << c.name; }

const FormatListCase kFormatLists[] = {
    // What PC runtimes list; A8B8G8R8_SRGB_PACK32 is not among them.
    {"Defaults",
     nullptr,
     {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM,
      VK_FORMAT_D32_SFLOAT, VK_FORMAT_D16_UNORM}},
    {"PackedSrgbWhenNamed",
     {VK_FORMAT_A8B8G8R8_SRGB_PACK32, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_D32_SFLOAT},
     {VK_FORMAT_A8B8G8R8_SRGB_PACK32, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_D32_SFLOAT}},
};

class SimxrHelloXr : public ::testing::TestWithParam<FormatListCase> {};

TEST_P(SimxrHelloXr, IsOfferedTheScenariosFormats) {
    if (!qmx_test::helloXrInstalled()) GTEST_SKIP() << qmx_test::kHelloXr << " is not installed (libopenxr-utils)";
    const FormatListCase& c = GetParam();
    qmx_test::TempDir dir;
    qmx_test::HelloXr hello(dir, SIMXR_MANIFEST, "-v");
    ASSERT_GE(hello.writer, 0) << "no FIFO for hello_xr's standard input";
    json scenario = qmx_test::fastScenario({{"stop_after_frames", 30}});
    if (!c.formats.is_null()) scenario["system"]["swapchain_formats"] = c.formats;
    const qmx_test::SessionRun run = qmx_test::runSession(
        hello.program, {.scenario = scenario, .until = {"->XR_SESSION_STATE_EXITING"}, .validation = true}, dir);
    ASSERT_TRUE(run.reached) << run.why << "\n" << run.console << run.errors;
    EXPECT_TRUE(run.xrLayerLoaded) << run.errors;
    EXPECT_EQ(run.xrMessages, "") << "OpenXR core validation layer";
    EXPECT_EQ(formatsOffered(run.console), c.offered) << run.console;
}

INSTANTIATE_TEST_SUITE_P(FormatLists, SimxrHelloXr, ::testing::ValuesIn(kFormatLists),
                         [](const ::testing::TestParamInfo<FormatListCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace simxr_test
