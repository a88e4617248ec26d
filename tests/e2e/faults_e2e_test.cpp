// Every OpenXR call the program makes fails once in turn (simxr's fault
// injection): the program writes the call's message with the result's name
// and keeps running, with no crash, no hang and no validation message.
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace qmx_e2e {
namespace {

// Serves both as the result simxr is told to return and as the name looked for on the console.
constexpr const char* kFailure = "XR_ERROR_RUNTIME_FAILURE";
// The call has to be reached within the scenario's 60 frames: expectCleanRun rejects a run whose
// planted fault never fired.
constexpr int kFrameCall = 20;  // a per-frame call is failed in the middle of the run

// Decides which texts a run waits for, and whether the result's name may turn up on the console
// more often than the one report.
enum class After {
    sessionEnds,  // the session still runs to its scripted end
    idles,        // what the failed call made is missing: the program idles on
};

// One row fails one call. The message stops where the result's name begins, and the test appends
// that name: the xrGetSystem row expects "\nFailed to get OpenXR system.
// XR_ERROR_RUNTIME_FAILURE".
struct FaultCase {
    const char* function;
    // Counts the calls of this one function, starting at 1.
    int call;
    const char* message;  // nullptr: the program ignores the result
    After after;
    // Such a report appears only once the program has been told to stop, so the run cannot wait
    // for it.
    bool atShutdown = false;  // the call is made after the loop, on SIGINT
    // The result the program is given, when the loader passes on another.
    const char* passedOn = kFailure;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase; without it a failing row would be printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.function << " call " << c.call; }

// Where an enumerating function has rows for calls 1 and 2, these are the two halves of OpenXR's
// usual pattern: the first asks for the count, the second fetches the items. Function and call
// together must be unique, because they form the test's name. An idles row needs a message that
// comes before shutdown, or its run would have no text to wait for.
const FaultCase kFaults[] = {
    // The loader answers a runtime's failed instance creation with one result of its own.
    {"xrCreateInstance", 1, "\nFailed to create OpenXR instance. ", After::idles, false,
     "XR_ERROR_INITIALIZATION_FAILED"},
    {"xrGetInstanceProperties", 1, "\nFailed to get OpenXR instance props. ", After::sessionEnds},
    {"xrGetSystem", 1, "\nFailed to get OpenXR system. ", After::idles},
    {"xrGetSystemProperties", 1, "\nFailed to get OpenXR system props. ", After::sessionEnds},
    {"xrGetVulkanGraphicsRequirementsKHR", 1, "\nFailed to get OpenXR Vulkan Reqs. ", After::idles},
    {"xrGetVulkanInstanceExtensionsKHR", 1, "\nFailed to get OXR Inst Cap. ", After::sessionEnds},
    {"xrGetVulkanInstanceExtensionsKHR", 2, "\nFailed to get OXR Inst Extension Reqs ", After::sessionEnds},
    {"xrGetVulkanGraphicsDeviceKHR", 1, "\nFailed to get OXR Prefered GPU ", After::idles},
    {"xrGetVulkanDeviceExtensionsKHR", 1, "\nFailed to get OXR Device Cap. ", After::sessionEnds},
    {"xrGetVulkanDeviceExtensionsKHR", 2, "\nFailed to get OXR Dev Extension Reqs ", After::sessionEnds},
    {"xrCreateSession", 1, "\nFailed to create OpenXR session ", After::idles},
    {"xrEnumerateViewConfigurationViews", 1, "\nFailed to get OXR view configuration views count. ",
     After::sessionEnds},
    {"xrEnumerateViewConfigurationViews", 2, "\nFailed to get OXR view configuration views. ", After::sessionEnds},
    {"xrEnumerateSwapchainFormats", 1, "\nFailed to get OXR swapchain format cap ", After::sessionEnds},
    {"xrEnumerateSwapchainFormats", 2, "\nFailed to get OXR swapchain formats ", After::sessionEnds},
    {"xrCreateSwapchain", 1, "\nFailed to create OXR color swapchain ", After::sessionEnds},
    {"xrEnumerateSwapchainImages", 1, "\nFailed to enum OXR color img ", After::sessionEnds},
    {"xrEnumerateSwapchainImages", 2, "\nFailed to get OXR swapchain color img ", After::sessionEnds},
    {"xrEnumerateReferenceSpaces", 1, "\nError xrEnumReferenceSpaces 1. ", After::sessionEnds},
    {"xrEnumerateReferenceSpaces", 2, "\nError xrEnumReferenceSpaces 2. ", After::sessionEnds},
    {"xrCreateReferenceSpace", 1, "\nError xrCreateReferenceSpace. ", After::sessionEnds},
    {"xrCreateActionSet", 1, "\nError xrCreateActionSet. ", After::sessionEnds},
    {"xrCreateAction", 1, "\nError xrCreateAction. ", After::sessionEnds},
    {"xrCreateAction", 2, "\nError xrCreateAction. ", After::sessionEnds},
    {"xrCreateAction", 3, "\nError xrCreateAction. ", After::sessionEnds},
    {"xrCreateAction", 4, "\nError xrCreateAction. ", After::sessionEnds},
    {"xrCreateAction", 5, "\nError xrCreateAction. ", After::sessionEnds},
    {"xrStringToPath", 1, "\nError xrStringToPath. ", After::sessionEnds},
    {"xrStringToPath", 2, "\nError xrStringToPath. ", After::sessionEnds},
    {"xrStringToPath", 3, "\nError xrStringToPath. ", After::sessionEnds},
    {"xrStringToPath", 4, "\nError xrStringToPath. ", After::sessionEnds},
    {"xrStringToPath", 5, "\nError xrStringToPath. ", After::sessionEnds},
    {"xrStringToPath", 6, "\nError xrStringToPath. ", After::sessionEnds},
    {"xrStringToPath", 7, "\nError xrStringToPath. ", After::sessionEnds},
    {"xrStringToPath", 8, "\nError xrStringToPath. ", After::sessionEnds},
    {"xrSuggestInteractionProfileBindings", 1, "\nError xrSuggestInteractionProfileBindings. ", After::sessionEnds},
    {"xrSuggestInteractionProfileBindings", 2, "\nError xrSuggestInteractionProfileBindings. ", After::sessionEnds},
    {"xrAttachSessionActionSets", 1, "\nError xrAttachSessionActionSets. ", After::sessionEnds},
    {"xrCreateActionSpace", 1, "\nError xrCreateActionSpace. ", After::sessionEnds},
    {"xrCreateActionSpace", 2, "\nError xrCreateActionSpace. ", After::sessionEnds},
    {"xrPollEvent", kFrameCall, nullptr, After::sessionEnds},
    {"xrBeginSession", 1, "\nFailed to start OpenXR session. ", After::idles},
    {"xrWaitFrame", kFrameCall, "\nError during xrWaitFrame. ", After::sessionEnds},
    {"xrBeginFrame", kFrameCall, "\nError during xrBeginFrame. ", After::sessionEnds},
    {"xrAcquireSwapchainImage", kFrameCall, "\nxrAcquireSwapchainImage col ", After::sessionEnds},
    {"xrWaitSwapchainImage", kFrameCall, "\nxrWaitSwapchainImage col ", After::sessionEnds},
    {"xrLocateViews", kFrameCall, "\nError during xrLocateViews. ", After::sessionEnds},
    {"xrSyncActions", kFrameCall, "\nError xrSyncActions. ", After::sessionEnds},
    {"xrGetActionStatePose", kFrameCall, "\nError xrGetActionStatePose. ", After::sessionEnds},
    {"xrGetActionStateBoolean", kFrameCall, "\nError xrGetActionStateBoolean. ", After::sessionEnds},
    {"xrLocateSpace", kFrameCall, nullptr, After::sessionEnds},
    {"xrReleaseSwapchainImage", kFrameCall, "\nxrReleaseSwapchainImage col ", After::sessionEnds},
    {"xrEndFrame", kFrameCall, "\nError during xrEndFrame. ", After::sessionEnds},
    {"xrEndSession", 1, "\nFailed to end OpenXR session. ", After::idles},
    {"xrDestroySpace", 1, nullptr, After::sessionEnds, true},
    {"xrDestroySpace", 2, nullptr, After::sessionEnds, true},
    {"xrDestroySpace", 3, "\nError during xrDestroySpace ", After::sessionEnds, true},
    {"xrDestroySwapchain", 1, nullptr, After::sessionEnds, true},
    {"xrDestroySession", 1, "\nError during xrDestroySession ", After::sessionEnds, true},
    // The loader destroys its instance whatever the runtime answers, and
    // answers success: the failure never reaches the program.
    {"xrDestroyInstance", 1, nullptr, After::sessionEnds, true},
};

class FaultEndToEnd : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultEndToEnd, IsReportedAndTheProgramGoesOn) {
    const FaultCase& c = GetParam();
    // Only one fault is planted, so any further error on the console is a consequence of it. The
    // inner braces make "faults" an array holding one object, and further faults would be added
    // beside it.
    const json scenario = qmx_test::fastScenario({
        {"events", {{{"frame", 10}, {"press", kAButton}}, {{"frame", 12}, {"release", kAButton}}}},
        {"faults", {{{"function", c.function}, {"result", kFailure}, {"call", c.call}}}},
        {"stop_after_frames", 60},
    });
    // Uses passedOn, not kFailure, because the loader may replace the runtime's result: the
    // xrCreateInstance row expects its message followed by XR_ERROR_INITIALIZATION_FAILED. A row
    // without a message leaves this empty.
    const std::string report = c.message != nullptr ? std::string(c.message) + c.passedOn : std::string();
    std::vector<std::string> until;
    // Reports made at shutdown are left out here and checked on the finished console below;
    // waiting for one would hold up the very stop that produces it.
    if (c.message != nullptr && !c.atShutdown) until.push_back(report);
    // A reported fault in a session that goes on waits for both texts, which shows that the
    // program outlived the failure. An idles row waits for its report alone, as its session may
    // never get to Exiting.
    if (c.after == After::sessionEnds) until.push_back("[8] Exiting");

    qmx_test::TempDir dir;
    const auto result = run({.scenario = scenario, .until = until, .settle = std::chrono::milliseconds(300)}, dir);
    expectCleanRun(result);
    // The guard is needed because a row without a message has an empty report, which countOf
    // cannot search for.
    if (c.message != nullptr) {
        EXPECT_EQ(countOf(result.console, report), 1u) << "the call's report, once\n" << result.console;
    }
    // Nothing else failed because of it, apart from what the missing piece
    // makes fail when the program uses it.
    if (c.after == After::sessionEnds) {
        // Counts the bare result name, so a report from any other call that failed the same way is
        // caught too: one for a reported fault, none for an ignored one. The xrCreateInstance row,
        // whose report carries a different name, idles and does not get here.
        EXPECT_EQ(countOf(result.console, kFailure), c.message != nullptr ? 1u : 0u) << result.console;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FaultEndToEnd, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& i) {
                             // Test names may hold only letters, digits and underscores, and must
                             // differ within the suite. The third xrCreateAction row becomes
                             // xrCreateAction_3.
                             return std::string(i.param.function) + "_" + std::to_string(i.param.call);
                         });

// Sharing the suite name with the parameterised test is no clash, since that one is registered
// with the prefix EveryCall/. Two faults work together here: one makes the program write a
// message, the other denies it the name of the result.
TEST(FaultEndToEnd, ResultTextThatCannotBeHadLeavesTheMessageAlone) {
    const json scenario = qmx_test::fastScenario({
        {"faults",
         {{{"function", "xrEnumerateSwapchainFormats"}, {"result", kFailure}, {"call", 1}},
          {{"function", "xrResultToString"}, {"result", kFailure}}}},
        {"stop_after_frames", 30},
    });
    qmx_test::TempDir dir;
    const auto result = run({.scenario = scenario, .until = {"[8] Exiting"}}, dir);
    expectCleanRun(result);
    // The line end right after the message's trailing space is the point of the check: it matches
    // only if nothing was written where the result's name would stand. That line end belongs to
    // whatever is printed next, or closes the console.
    EXPECT_EQ(countOf(result.console, "\nFailed to get OXR swapchain format cap \n"), 1u) << result.console;
}

}  // namespace
}  // namespace qmx_e2e
