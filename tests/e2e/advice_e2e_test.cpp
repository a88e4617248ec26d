// What a user meets when something outside the program is missing: the
// failure's own lines, then one line that says what to do.
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace qmx_e2e {
namespace {

// These texts start with a newline instead of ending with one, so the cases below can join them in
// order into one console text. Three of the advice strings also serve as the `until` text of their
// run, so a change of wording in the program has to be matched here or the run never sees its
// mark.
const std::string kNoRuntimeAdvice =
    "\nNo OpenXR runtime is running: start your headset's OpenXR runtime (SteamVR, or the app of the headset's "
    "maker) and run again, or try the program without a headset on simxr (try-without-headset.bat on Windows, "
    "scripts/run.sh on Linux). Ctrl+C ends the program.";
const std::string kHeadsetOffAdvice =
    "\nThe headset is off or asleep: turn it on and run again. Ctrl+C ends the program.";
const std::string kNoVulkanAdvice =
    "\nThe OpenXR runtime does not offer XR_KHR_vulkan_enable, which this program needs to draw into the headset: "
    "use a runtime that does. Ctrl+C ends the program.";
// Unlike the three above, this advice has no Ctrl+C sentence: the session goes on without
// controllers, and the line can still be taken back by the next one.
const std::string kControllersAdvice =
    "\nNo controller is bound: the test needs Oculus Touch or Valve Index controllers (or a runtime that maps other "
    "controllers onto them).";
const std::string kControllersBoundNow = "\nA controller is bound now: the test can run.";
const std::string kProfileChanged = "\nOpenXR: Interaction Profile Changed";
const std::string kWithoutSound = "\nThe test runs without its sound cue.";

// Both lines end in a space with no result name after it. A case puts the xrCreateInstance failure
// and its result in front of them.
const std::string kNoInstance =
    "\nFailed to get OpenXR instance props. "
    "\nFailed to get OpenXR system. ";
// What the renderer and the shutdown say without a system.
const std::string kNoSystemAfter =
    "\nOpenXR wants different gpu\nError during xrDestroySpace \nError during xrDestroySession ";
// Built from the string above while the namespace's objects are initialised, so it has to stay
// below it. The added line is expected just where no instance was created; with the headset off
// there is an instance, and that case ends with the shorter text.
const std::string kNoInstanceAfter = kNoSystemAfter + "\nError during xrDestroyInstance ";

// One run and the exact console it must leave. A row that omits the last field keeps `instance`
// true and gets the stricter checks.
struct AdviceCase {
    const char* name;
    qmx_test::SessionRunOptions options;
    std::string console;   // from "\nOpenXR API ver: " on
    bool instance = true;  // without one the OpenXR layer has nothing to load into
};
// GoogleTest finds this by the argument's namespace, so it must stay beside AdviceCase; a failure
// then prints the case's name.
void PrintTo(const AdviceCase& c, std::ostream* os) { *os << c.name; }

std::vector<AdviceCase> adviceCases() {
    using qmx_test::fastScenario;
    std::vector<AdviceCase> cases;
    // The run waits for the advice itself, since the program stays up until it is ended. The
    // renderer's and shutdown's lines are expected after the advice.
    cases.push_back({"NoRuntime",
                     {.until = {kNoRuntimeAdvice}, .settle = std::chrono::milliseconds(300), .noRuntime = true},
                     "\nOpenXR API ver: 1.0.25\nFailed to create OpenXR instance. XR_ERROR_RUNTIME_UNAVAILABLE" +
                         kNoInstance + kNoRuntimeAdvice + kNoInstanceAfter,
                     false});
    // Only the first xrGetSystem call fails. The instance exists by then, so the runtime's line is
    // printed, no instance props failure is expected, and `instance` keeps its default.
    cases.push_back(
        {"HeadsetOffOrAsleep",
         {.scenario = fastScenario(
              {{"faults",
                {{{"function", "xrGetSystem"}, {"result", "XR_ERROR_FORM_FACTOR_UNAVAILABLE"}, {"call", 1}}}}}),
          .until = {kHeadsetOffAdvice},
          .settle = std::chrono::milliseconds(300)},
         "\nOpenXR API ver: 1.0.25\nRuntime: simxr, ver: 0.1.0"
         "\nFailed to get OpenXR system. XR_ERROR_FORM_FACTOR_UNAVAILABLE" +
             kHeadsetOffAdvice + kNoSystemAfter});
    // With the extension withheld, creating the instance already fails, so the console differs
    // from NoRuntime's only in the result name and the advice.
    cases.push_back({"RuntimeWithoutVulkan",
                     {.scenario = fastScenario({{"withheld_extensions", {"XR_KHR_vulkan_enable"}}}),
                      .until = {kNoVulkanAdvice},
                      .settle = std::chrono::milliseconds(300)},
                     "\nOpenXR API ver: 1.0.25\nFailed to create OpenXR instance. XR_ERROR_EXTENSION_NOT_PRESENT" +
                         kNoInstance + kNoVulkanAdvice + kNoInstanceAfter,
                     false});
    // The simple controller leaves both hands unbound: the advice comes once after Focused, with
    // no profile change line. Stopping after 400 frames takes the session back down through its
    // states to Exiting, which ends the wait.
    cases.push_back({"ControllersOfAnotherKind",
                     {.scenario = fastScenario(
                          {{"profile", "/interaction_profiles/khr/simple_controller"}, {"stop_after_frames", 400}}),
                      .until = {"[8] Exiting"}},
                     kSimxrStart + viewsText() + state("[1] Idle") + state("[2] Ready") + state("[3] Synchronized") +
                         state("[4] Visible") + state("[5] Focused") + kControllersAdvice + state("[4] Visible") +
                         state("[3] Synchronized") + state("[6] Stopping") + state("[1] Idle") + state("[8] Exiting")});
    // The program's other controller family: bound, so no advice.
    cases.push_back({"IndexControllers",
                     {.scenario = fastScenario(
                          {{"profile", "/interaction_profiles/valve/index_controller"}, {"stop_after_frames", 400}}),
                      .until = {"[8] Exiting"}},
                     kSimxrStart + viewsText() + state("[1] Idle") + state("[2] Ready") + state("[3] Synchronized") +
                         state("[4] Visible") + state("[5] Focused") + kProfileChanged + state("[4] Visible") +
                         state("[3] Synchronized") + state("[6] Stopping") + state("[1] Idle") + state("[8] Exiting")});
    // Controllers switched on a couple of seconds after the advice: the
    // runtime's profile change is looked at again, and the advice taken back.
    const json late = {{"active_from_frame", 200}};
    // Both hands come on at frame 200, halfway through the 400, and together give one profile
    // change line. In the next case the hands bind at different times, so two such lines are
    // expected.
    cases.push_back({"ControllersSwitchedOnAfterTheAdvice",
                     {.scenario = fastScenario({{"left", late}, {"right", late}, {"stop_after_frames", 400}}),
                      .until = {"[8] Exiting"}},
                     kSimxrStart + viewsText() + state("[1] Idle") + state("[2] Ready") + state("[3] Synchronized") +
                         state("[4] Visible") + state("[5] Focused") + kControllersAdvice + kProfileChanged +
                         kControllersBoundNow + state("[4] Visible") + state("[3] Synchronized") +
                         state("[6] Stopping") + state("[1] Idle") + state("[8] Exiting")});
    // One hand bound from the start: no advice, and nothing to take back when
    // the other one comes.
    cases.push_back(
        {"SecondControllerSwitchedOnLate",
         {.scenario = fastScenario({{"right", late}, {"stop_after_frames", 400}}), .until = {"[8] Exiting"}},
         kSimxrStart + viewsText() + state("[1] Idle") + state("[2] Ready") + state("[3] Synchronized") +
             state("[4] Visible") + state("[5] Focused") + kProfileChanged + kProfileChanged + state("[4] Visible") +
             state("[3] Synchronized") + state("[6] Stopping") + state("[1] Idle") + state("[8] Exiting")});
    return cases;
}

// The parameterised tests register as Cases/AdviceEndToEnd, so they do not clash with the plain
// TEST of the same name further down; a test filter has to name the two separately.
class AdviceEndToEnd : public ::testing::TestWithParam<AdviceCase> {};

// The whole console is compared, so advice that is missing, repeated or out of order fails the
// case.
TEST_P(AdviceEndToEnd, FollowsTheFailureOnce) {
    const AdviceCase& c = GetParam();
    qmx_test::TempDir dir;
    const auto result = run(c.options, dir);
    if (c.instance) {
        expectCleanRun(result);
    } else {
        // Without an instance these checks stand in for expectCleanRun. The Vulkan side still runs
        // and is still held to account, and the program is expected to exit with 0 even though
        // OpenXR failed.
        EXPECT_TRUE(result.reached) << result.why << "\n" << result.console;
        EXPECT_EQ(result.exitCode, 0) << result.console << "\n" << result.errors;
        // An empty message list proves something only if the validation layer was loaded, so that
        // is checked as well.
        EXPECT_TRUE(result.vkLayerLoaded);
        EXPECT_EQ(result.vkMessages, "") << "Vulkan validation layer";
        for (const std::string& leak : result.leaks) ADD_FAILURE() << leak;
    }
    EXPECT_TRUE(consoleIs(result.console, c.console));
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AdviceEndToEnd, ::testing::ValuesIn(adviceCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// No sound device in these runs: after the device's own failure line, the
// audio thread says what that means for the test, once.
TEST(AdviceEndToEnd, NoSoundDeviceMeansNoSoundCue) {
    qmx_test::TempDir dir;
    const auto result = run({.scenario = qmx_test::fastScenario(), .until = {"[5] Focused"}}, dir);
    expectCleanRun(result);
    const std::vector<std::string> lines = audioLines(result.console);
    // An assertion, because the lines are indexed next. The count of two also shows that neither
    // line is repeated.
    ASSERT_EQ(lines.size(), 2u) << result.console;
    EXPECT_EQ(lines[0], "\nALSA snd_pcm_open \"default\" failed: No such file or directory") << result.console;
    EXPECT_EQ(lines[1], kWithoutSound);
}

}  // namespace
}  // namespace qmx_e2e
