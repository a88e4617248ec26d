// No OpenXR runtime to be found: the program says so, idles, and shuts down
// on SIGINT.
#include "tests/e2e/e2e_support.h"

namespace qmx_e2e {
namespace {

// The four start-up lines are looked for as one string, so they must follow each other with
// nothing printed in between, and the last of them doubles as the signal that the program has got
// as far as idling.
TEST(NoRuntimeEndToEnd, ReportsTheMissingRuntimeIdlesAndShutsDown) {
    qmx_test::TempDir dir;
    const auto result =
        run({.until = {"\nFailed to get OpenXR system. "}, .settle = std::chrono::milliseconds(500), .noRuntime = true},
            dir);
    EXPECT_TRUE(result.reached) << result.why << "\n" << result.console;
    EXPECT_EQ(result.exitCode, 0) << result.console << "\n" << result.errors;
    EXPECT_NE(result.console.find("\nOpenXR API ver: 1.0.25"
                                  "\nFailed to create OpenXR instance. XR_ERROR_RUNTIME_UNAVAILABLE"
                                  "\nFailed to get OpenXR instance props. "
                                  "\nFailed to get OpenXR system. "),
              std::string::npos)
        << result.console;
    EXPECT_TRUE(result.vkLayerLoaded);
    EXPECT_EQ(result.vkMessages, "") << "Vulkan validation layer";
    EXPECT_EQ(result.xrMessages, "") << "OpenXR core validation layer";
    // The message is evaluated on failure alone, so front() is not called on an empty list.
    EXPECT_TRUE(result.leaks.empty()) << result.leaks.front();
}

}  // namespace
}  // namespace qmx_e2e
