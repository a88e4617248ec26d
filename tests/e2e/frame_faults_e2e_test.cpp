// What real runtimes do to a frame loop: success codes that are not plain
// success, image waits that time out or fail, a runtime that goes away.
// A latency tester must show each colour change at the frame it would have
// shown it at without them, and never spin on calls that keep failing.
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "xr/image_wait.h"

namespace qmx_e2e {
namespace {

using qmx_test::SessionRun;

constexpr int kPress = 20;
// Past the end of sampling (301 frames after the 300 of delay): the room has
// gone black, blue and red by then.
constexpr int kFrames = 700;
// A frame call's use in the black phase, long before the first change after it.
constexpr int kFaultCall = 50;
constexpr const char* kImageWait = "xrWaitSwapchainImage";

json fault(const char* function, const char* result, int call) {
    return {{"function", function}, {"result", result}, {"call", call}};
}

json timelineScenario(const json& faults) {
    return qmx_test::fastScenario({
        {"events", {{{"frame", kPress}, {"press", kAButton}}, {{"frame", kPress + 10}, {"release", kAButton}}}},
        {"probes", {{64, 64}}},
        {"faults", faults},
        {"stop_after_frames", kFrames},
    });
}

SessionRun runTimeline(const json& faults) {
    qmx_test::TempDir dir;
    // A loop that hangs on a fault ends the run well before the default.
    return run({.scenario = timelineScenario(faults), .until = {"[8] Exiting"}, .timeout = std::chrono::seconds(60)},
               dir);
}

// The room's colour in every logged frame, by frame number; `none` for a
// frame without a layer.
std::vector<Colour> colours(const SessionRun& run) {
    std::vector<Colour> seen;
    for (const json& frame : run.frames) seen.push_back(probeColour(frame));
    return seen;
}

// The colours of the frames that carried a layer, in order.
std::vector<Colour> shown(const std::vector<Colour>& frames) {
    std::vector<Colour> list;
    for (Colour c : frames) {
        if (c != Colour::none) list.push_back(c);
    }
    return list;
}

// Where two timelines part, said as the frame and both colours.
::testing::AssertionResult sameTimeline(const std::vector<Colour>& seen, const std::vector<Colour>& want) {
    const size_t n = std::min(seen.size(), want.size());
    for (size_t i = 0; i < n; ++i) {
        if (seen[i] != want[i]) {
            return ::testing::AssertionFailure() << "at " << i << " the room is " << colourName(seen[i])
                                                 << ", without the fault " << colourName(want[i]);
        }
    }
    if (seen.size() != want.size()) {
        return ::testing::AssertionFailure() << seen.size() << " entries, without the fault " << want.size();
    }
    return ::testing::AssertionSuccess();
}

// The run without any fault, once for all rows.
const SessionRun& unfaulted() {
    static const SessionRun reference = runTimeline(json::array());
    return reference;
}

struct TimelineCase {
    const char* name;
    json faults;
    // Frames that could not be shown (the test does not count them), and the
    // reports the program writes for them, before the end of the delay.
    int unshown;
    std::string reports;
};
void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }

const std::string kFailedWait = "\nxrWaitSwapchainImage col XR_ERROR_RUNTIME_FAILURE";
const std::string kFailedFrameWait = "\nError during xrWaitFrame. XR_ERROR_RUNTIME_FAILURE";
const std::string kFailedBegin = "\nError during xrBeginFrame. XR_ERROR_RUNTIME_FAILURE";

// The line a call that failed the same way `times` times in a row is said
// with again, once it stops failing (or at shutdown).
std::string inARow(const std::string& line, int times) {
    return line + " (" + std::to_string(times) + " times in a row)";
}

// As many timeouts in a row as the loop tries: the image is given up for
// that frame, and waited on again in the next.
json timeoutsInARow() {
    json faults = json::array();
    for (int i = 0; i < kImageWaitTries; ++i) faults.push_back(fault(kImageWait, "XR_TIMEOUT_EXPIRED", kFaultCall + i));
    return faults;
}

const TimelineCase kTimelines[] = {
    {"ImageWaitTimedOutIsWaitedAgain", {fault(kImageWait, "XR_TIMEOUT_EXPIRED", kFaultCall)}, 0, ""},
    {"TwoTimeoutsOnOneImage",
     {fault(kImageWait, "XR_TIMEOUT_EXPIRED", kFaultCall), fault(kImageWait, "XR_TIMEOUT_EXPIRED", kFaultCall + 1)},
     0,
     ""},
    // The image stays acquired and is waited on in the next frame; the same
    // failure twice is said once, then with its count when the wait works.
    {"FailedImageWaitsAreWaitedOnInTheNextFrames",
     {fault(kImageWait, "XR_ERROR_RUNTIME_FAILURE", kFaultCall),
      fault(kImageWait, "XR_ERROR_RUNTIME_FAILURE", kFaultCall + 1)},
     2,
     kFailedWait + inARow(kFailedWait, 2)},
    // A frame that was not waited for is neither begun nor ended: the
    // runtime would answer both with XR_ERROR_CALL_ORDER_INVALID.
    {"FailedFrameWaitIsNeitherBegunNorEnded",
     {fault("xrWaitFrame", "XR_ERROR_RUNTIME_FAILURE", kFaultCall)},
     0,
     kFailedFrameWait},
    // A waited frame is begun before the next wait, however many tries that
    // takes: the runtime's next wait would block until it is.
    {"BeginFailingTwiceIsTriedUntilItSucceeds",
     {fault("xrBeginFrame", "XR_ERROR_RUNTIME_FAILURE", kFaultCall),
      fault("xrBeginFrame", "XR_ERROR_RUNTIME_FAILURE", kFaultCall + 1)},
     0,
     kFailedBegin + inARow(kFailedBegin, 2)},
    {"BeginFailingFiveTimesIsTriedUntilItSucceeds",
     {fault("xrBeginFrame", "XR_ERROR_RUNTIME_FAILURE", kFaultCall),
      fault("xrBeginFrame", "XR_ERROR_RUNTIME_FAILURE", kFaultCall + 1),
      fault("xrBeginFrame", "XR_ERROR_RUNTIME_FAILURE", kFaultCall + 2),
      fault("xrBeginFrame", "XR_ERROR_RUNTIME_FAILURE", kFaultCall + 3),
      fault("xrBeginFrame", "XR_ERROR_RUNTIME_FAILURE", kFaultCall + 4)},
     0,
     kFailedBegin + inARow(kFailedBegin, 5)},
    {"AsManyTimeoutsAsTriesLeaveOneFrameUnshown", timeoutsInARow(), 1, "\nxrWaitSwapchainImage col XR_TIMEOUT_EXPIRED"},
    {"DiscardedFrameIsStillEnded", {fault("xrBeginFrame", "XR_FRAME_DISCARDED", kFaultCall)}, 0, ""},
    {"LossPendingFromAFrameWaitRendersOn", {fault("xrWaitFrame", "XR_SESSION_LOSS_PENDING", kFaultCall)}, 0, ""},
    {"LossPendingFromAnImageAcquireRendersOn",
     {fault("xrAcquireSwapchainImage", "XR_SESSION_LOSS_PENDING", kFaultCall)},
     0,
     ""},
};

class FrameFaultEndToEnd : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(FrameFaultEndToEnd, EveryColourChangesAtItsFrame) {
    const TimelineCase& c = GetParam();
    const SessionRun& reference = unfaulted();
    expectCleanRun(reference);
    const std::vector<Colour> want = colours(reference);

    const SessionRun result = runTimeline(c.faults);
    expectCleanRun(result);
    std::string expected = mainThreadConsole(reference.console);
    const size_t delayOver = expected.find("\nDelay over. Measuring Drift");
    ASSERT_NE(delayOver, std::string::npos) << expected;
    expected.insert(delayOver, c.reports);
    EXPECT_TRUE(consoleIs(result.console, expected));

    const std::vector<Colour> seen = colours(result);
    ASSERT_EQ(seen.size(), want.size()) << "logged frames";
    if (c.unshown == 0) {
        EXPECT_TRUE(sameTimeline(seen, want)) << "by frame";
        return;
    }
    // The unshown frames hold the test back by as many frames, no more.
    const std::vector<Colour> shownSeen = shown(seen), shownWant = shown(want);
    ASSERT_EQ(shownSeen.size() + static_cast<size_t>(c.unshown), shownWant.size()) << "frames with a layer";
    EXPECT_TRUE(sameTimeline(shownSeen, {shownWant.begin(), shownWant.begin() + shownSeen.size()})) << "by shown frame";
}

INSTANTIATE_TEST_SUITE_P(Faults, FrameFaultEndToEnd, ::testing::ValuesIn(kTimelines),
                         [](const ::testing::TestParamInfo<TimelineCase>& i) { return std::string(i.param.name); });

struct VulkanFaultCase {
    const char* name;
    const char* fault;  // for the failing layer: "<function> <n> <result>"
    const char* box;    // the "Fatal Error" box's text
};
void PrintTo(const VulkanFaultCase& c, std::ostream* os) { *os << c.name; }

// Failures in the black phase: the test never gets to the end of its delay.
const VulkanFaultCase kVulkanFaults[] = {
    {"DeviceLostOnSubmit", "vkQueueSubmit 40 VK_ERROR_DEVICE_LOST", "vkQueueSubmit"},
    {"OutOfHostMemoryOnMap", "vkMapMemory 40 VK_ERROR_OUT_OF_HOST_MEMORY", "vkMapMemory"},
    {"OutOfDeviceMemoryOnBegin", "vkBeginCommandBuffer 40 VK_ERROR_OUT_OF_DEVICE_MEMORY", "vkBeginCommandBuffer"},
    {"DeviceLostOnEnd", "vkEndCommandBuffer 40 VK_ERROR_DEVICE_LOST", "vkEndCommandBuffer"},
    {"DeviceLostWaitingForTheSlotsDraw", "vkWaitForFences 40 VK_ERROR_DEVICE_LOST", "vkWaitForFences"},
    {"OutOfDeviceMemoryOnFenceReset", "vkResetFences 40 VK_ERROR_OUT_OF_DEVICE_MEMORY", "vkResetFences"},
};

class VulkanFaultEndToEnd : public ::testing::TestWithParam<VulkanFaultCase> {};

// Whether the box came after its frame had handed back its image and been
// ended, and before the next frame: a box (modal on Windows) inside the frame
// would hold the runtime's frame and image until someone clicks it.
::testing::AssertionResult boxAfterTheFrame(const std::string& errors, const std::string& box) {
    const size_t at = errors.find(box);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no box:\n" << errors;
    const std::string before = errors.substr(0, at);
    const size_t begun = before.rfind("xr call: xrBeginFrame ");
    if (begun == std::string::npos) return ::testing::AssertionFailure() << "no frame before the box:\n" << errors;
    const std::string frame = before.substr(begun);
    const size_t released = frame.find("xr call: xrReleaseSwapchainImage 0\n");
    const size_t ended = frame.find("xr call: xrEndFrame 0\n");
    if (released == std::string::npos || ended == std::string::npos || ended < released) {
        return ::testing::AssertionFailure() << "the box came inside its frame, whose calls up to the box were:\n"
                                             << frame;
    }
    if (frame.find("xr call: xrWaitFrame ") != std::string::npos) {
        return ::testing::AssertionFailure() << "the box came only after the next wait:\n" << frame;
    }
    return ::testing::AssertionSuccess();
}

// The box once; from that frame on the headset is shown nothing, and the
// runtime still gets every frame's wait, begin and end.
TEST_P(VulkanFaultEndToEnd, BoxOnceThenFramesWithoutALayer) {
    const VulkanFaultCase& c = GetParam();
    const SessionRun& reference = unfaulted();
    expectCleanRun(reference);
    qmx_test::TempDir dir;
    const SessionRun result = run({.scenario = timelineScenario(json::array()),
                                   .until = {"[8] Exiting"},
                                   .vulkanFault = c.fault,
                                   .traceFrameCalls = true},
                                  dir);
    expectCleanRun(result);
    EXPECT_EQ(countOf(result.errors, "Fatal Error: "), 1u) << result.errors;
    EXPECT_EQ(countOf(result.errors, std::string("Fatal Error: ") + c.box + "\n"), 1u) << result.errors;
    EXPECT_TRUE(boxAfterTheFrame(result.errors, std::string("Fatal Error: ") + c.box));

    // As without the fault, less what the test would have said after it.
    std::string expected = mainThreadConsole(reference.console);
    const size_t delayOver = expected.find("\nDelay over. Measuring Drift");
    const size_t stopping = expected.find("\nOpenXR Session State Change: [4] Visible", delayOver);
    ASSERT_NE(stopping, std::string::npos) << expected;
    expected.erase(delayOver, stopping - delayOver);
    EXPECT_TRUE(consoleIs(result.console, expected));

    ASSERT_EQ(result.frames.size(), reference.frames.size()) << "frames waited";
    size_t firstBare = result.frames.size(), layeredAfter = 0, unended = 0;
    for (size_t i = 0; i < result.frames.size(); ++i) {
        const json& frame = result.frames[i];
        const bool layered = !frame["layers"].empty();
        if (layered && firstBare < i) ++layeredAfter;
        if (!layered && reference.frames[i]["layers"].empty()) continue;
        if (!layered && firstBare == result.frames.size()) firstBare = i;
        if (!frame["begun"].get<bool>() || !frame["ended"].get<bool>()) ++unended;
    }
    EXPECT_EQ(layeredAfter, 0u) << "frames with a layer after the failure at frame " << firstBare;
    EXPECT_EQ(unended, 0u) << "frames not begun or not ended";
    EXPECT_GT(firstBare, static_cast<size_t>(kPress)) << "the failure comes after the press";
    EXPECT_LT(firstBare + 300, result.frames.size()) << "frames after the failure";
}

INSTANTIATE_TEST_SUITE_P(Faults, VulkanFaultEndToEnd, ::testing::ValuesIn(kVulkanFaults),
                         [](const ::testing::TestParamInfo<VulkanFaultCase>& i) { return std::string(i.param.name); });

// A runtime's image wait promises only that its compositor is done with the
// image, not that the program's earlier draw into it is: frames nobody reads
// back (no probes, no captures) leave the validation layer to see whether the
// program waits for its own work before it resets an image's command pool
// and rewrites its upload buffer. With any number of images.
class UnreadFramesEndToEnd : public ::testing::TestWithParam<int> {};

TEST_P(UnreadFramesEndToEnd, EachImageSlotWaitsForItsOwnLastDraw) {
    const int images = GetParam();
    constexpr int kStop = kPress + 330;
    const json scenario = qmx_test::fastScenario({
        {"system", {{"swapchain_images", images}}},
        {"events", {{{"frame", kPress}, {"press", kAButton}}, {{"frame", kPress + 10}, {"release", kAButton}}}},
        {"stop_after_frames", kStop},
    });
    qmx_test::TempDir dir;
    const SessionRun result = run({.scenario = scenario, .until = {"[8] Exiting"}}, dir);
    expectCleanRun(result);
    EXPECT_EQ(countOf(result.console, "\nDelay over. Measuring Drift"), 1u) << result.console;
    size_t layered = 0;
    for (const json& frame : result.frames) layered += frame["layers"].empty() ? 0 : 1;
    EXPECT_GE(layered, static_cast<size_t>(kStop - 10)) << "frames with a layer";
}

INSTANTIATE_TEST_SUITE_P(Images, UnreadFramesEndToEnd, ::testing::Values(1, 2, 3, 8),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "Images"; });

// The runtime goes away: each frame call says so once, then the loop idles
// on its sleep until it is stopped, and the program shuts down in order.
TEST(FrameFaultEndToEnd, LostInstanceIsSaidOnceAndTheLoopIdles) {
    constexpr int kLostFrame = 30;
    qmx_test::TempDir dir;
    const std::string lost = "XR_ERROR_INSTANCE_LOST";
    const SessionRun result = run({.scenario = qmx_test::fastScenario({{"instance_lost_frame", kLostFrame}}),
                                   .until = {"\nError during xrWaitFrame. " + lost},
                                   .settle = std::chrono::milliseconds(1000)},
                                  dir);
    expectCleanRun(result);
    // Up to the session's focus the run is as any other; after it, only this.
    const std::string focused = "\nOpenXR Session State Change: [5] Focused";
    const std::string console = mainThreadConsole(result.console);
    const size_t focusedAt = console.find(focused);
    ASSERT_NE(focusedAt, std::string::npos) << result.console;
    // A wait that failed is neither begun nor ended.
    EXPECT_TRUE(consoleIs(result.console, console.substr(0, focusedAt) + focused +
                                              "\nOpenXR: Interaction Profile Changed" + "\nError during xrWaitFrame. " +
                                              lost));
    ASSERT_EQ(result.frames.size(), static_cast<size_t>(kLostFrame)) << "frames before the loss";
    for (const json& frame : result.frames) EXPECT_TRUE(frame["ended"].get<bool>()) << frame.dump();
}

// A session or instance lost in the middle of a frame: the call says so once,
// the loop makes no further frame call and idles until it is stopped.
struct LossCase {
    const char* name;
    const char* function;
    const char* result;
    std::string line;
    // The frames after frame 2 in which the call is not made yet (the action
    // sync: those before the session is focused).
    int laterStart = 0;
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

const LossCase kLosses[] = {
    {"SessionLostFromAnImageWait", kImageWait, "XR_ERROR_SESSION_LOST",
     "\nxrWaitSwapchainImage col XR_ERROR_SESSION_LOST"},
    {"InstanceLostFromAnImageWait", kImageWait, "XR_ERROR_INSTANCE_LOST",
     "\nxrWaitSwapchainImage col XR_ERROR_INSTANCE_LOST"},
    {"SessionLostFromAnImageAcquire", "xrAcquireSwapchainImage", "XR_ERROR_SESSION_LOST",
     "\nxrAcquireSwapchainImage col XR_ERROR_SESSION_LOST"},
    {"SessionLostFromABegin", "xrBeginFrame", "XR_ERROR_SESSION_LOST",
     "\nError during xrBeginFrame. XR_ERROR_SESSION_LOST"},
    {"InstanceLostFromAFrameWait", "xrWaitFrame", "XR_ERROR_INSTANCE_LOST",
     "\nError during xrWaitFrame. XR_ERROR_INSTANCE_LOST"},
    {"SessionLostFromAnEnd", "xrEndFrame", "XR_ERROR_SESSION_LOST", "\nError during xrEndFrame. XR_ERROR_SESSION_LOST"},
    {"SessionLostFromAnActionSync", "xrSyncActions", "XR_ERROR_SESSION_LOST",
     "\nError xrSyncActions. XR_ERROR_SESSION_LOST", 1},
};

class FrameLossEndToEnd : public ::testing::TestWithParam<LossCase> {};

TEST_P(FrameLossEndToEnd, TheLoopStopsAtTheLoss) {
    const LossCase& c = GetParam();
    const SessionRun& reference = unfaulted();
    expectCleanRun(reference);
    qmx_test::TempDir dir;
    const SessionRun result = run({.scenario = timelineScenario(json::array({fault(c.function, c.result, kFaultCall)})),
                                   .until = {c.line},
                                   .settle = std::chrono::milliseconds(500)},
                                  dir);
    expectCleanRun(result);
    // As without the loss up to the press, then the loss alone.
    std::string expected = mainThreadConsole(reference.console);
    const std::string press = "\nPlace the controllers on a static surface.";
    const size_t pressAt = expected.find(press);
    ASSERT_NE(pressAt, std::string::npos) << expected;
    EXPECT_TRUE(consoleIs(result.console, expected.substr(0, pressAt + press.size()) + c.line));
    // Each of these calls is made once per frame (the image calls from frame
    // 2 on, the first frame the runtime asks to be rendered; the sync from
    // the focus, a frame later): the loss comes in frame 48 to 51 (52), and
    // no frame is waited after it.
    const int frames = static_cast<int>(result.frames.size());
    EXPECT_GE(frames, kFaultCall - 1) << "frames logged";
    EXPECT_LE(frames, kFaultCall + 2 + c.laterStart) << "frames logged: the loop went on after the loss";
    for (int i = 0; i + 1 < frames; ++i) {
        EXPECT_TRUE(result.frames[i]["ended"].get<bool>()) << "a frame before the loss: " << result.frames[i].dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FrameLossEndToEnd, ::testing::ValuesIn(kLosses),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// Ctrl+C while the runtime refuses to begin the waited frame: the loop tries
// the begin again each iteration, after its idle sleep, and between tries it
// handles events and the quit request, which leads through the orderly
// shutdown. The repeated failure is said once, then with its count at the
// shutdown.
TEST(FrameFaultEndToEnd, CtrlCWhileBeginKeepsFailingShutsDownInOrder) {
    qmx_test::TempDir dir;
    const SessionRun result =
        run({.scenario = qmx_test::fastScenario(
                 {{"faults", {{{"function", "xrBeginFrame"}, {"result", "XR_ERROR_RUNTIME_FAILURE"}}}}}),
             .until = {kFailedBegin, "[5] Focused"},
             .settle = std::chrono::milliseconds(500)},
            dir);
    expectCleanRun(result);
    const std::string console = mainThreadConsole(result.console);
    const std::string head = kSimxrStart + viewsText() + state("[1] Idle") + state("[2] Ready") + kFailedBegin +
                             state("[3] Synchronized") + state("[4] Visible") + state("[5] Focused") + kFailedBegin +
                             " (";
    ASSERT_EQ(console.substr(0, head.size()), head) << console;
    const std::string tail = " times in a row)";
    ASSERT_GT(console.size(), head.size() + tail.size()) << console;
    ASSERT_EQ(console.substr(console.size() - tail.size()), tail) << console;
    const int times = std::stoi(console.substr(head.size()));
    EXPECT_GE(times, 4) << "tries: one per iteration, the three state changes among them";
    ASSERT_EQ(result.frames.size(), 1u) << "frames waited";
    EXPECT_FALSE(result.frames[0]["begun"].get<bool>());
    EXPECT_FALSE(result.frames[0]["ended"].get<bool>()) << "a frame not begun is never ended";
}

// The runtime stops the session while it refuses to begin the waited frame:
// the loop stops trying, ends the session, and when the runtime is ready
// again the test goes on from where it was.
TEST(FrameFaultEndToEnd, SessionStoppedWhileBeginFailsRunsOnWhenReadyAgain) {
    constexpr int kStop = 50, kReady = 100;
    // Frame n is begun by the n + 1-th call; the stop's three state changes
    // take three loop iterations, each with one try.
    json faults = json::array();
    for (int call = kStop + 1; call <= kStop + 3; ++call) {
        faults.push_back(fault("xrBeginFrame", "XR_ERROR_RUNTIME_FAILURE", call));
    }
    qmx_test::TempDir dir;
    const SessionRun result = run({.scenario = qmx_test::fastScenario({
                                       {"events",
                                        {{{"frame", kPress}, {"press", kAButton}},
                                         {{"frame", kPress + 10}, {"release", kAButton}},
                                         {{"frame", kStop}, {"state", "stopping"}},
                                         {{"frame", kReady}, {"state", "ready"}}}},
                                       {"faults", faults},
                                   }),
                                   .until = {"[6] Stopping", "[2] Ready", "\nDelay over. Measuring Drift"}},
                                  dir);
    expectCleanRun(result);
    const std::string console = mainThreadConsole(result.console);
    const std::string expected = kSimxrStart + viewsText() + state("[1] Idle") + state("[2] Ready") +
                                 state("[3] Synchronized") + state("[4] Visible") + state("[5] Focused") +
                                 "\nOpenXR: Interaction Profile Changed" +
                                 "\nPlace the controllers on a static surface." + kFailedBegin + state("[4] Visible") +
                                 state("[3] Synchronized") + state("[6] Stopping") + state("[1] Idle") +
                                 state("[2] Ready") + inARow(kFailedBegin, 3) + state("[3] Synchronized") +
                                 state("[4] Visible") + state("[5] Focused") + "\nDelay over. Measuring Drift";
    EXPECT_EQ(console.substr(0, expected.size()), expected);
    int unbegun = 0;
    for (const json& frame : result.frames) {
        if (frame["begun"].get<bool>()) continue;
        ++unbegun;
        EXPECT_FALSE(frame["ended"].get<bool>()) << frame.dump();
    }
    EXPECT_EQ(unbegun, 1) << "the frame waited before the stop";
}

// Every frame wait fails for good (a crashed compositor): no begin and no
// end follow a failed wait, each try comes after the idle sleep, and the
// console has the line once, then with its count at the shutdown. The tries
// are bounded by the runtime: its fault at call kCeiling must never fire,
// whatever the machine's speed (a spinning loop makes that many in a few
// milliseconds), while the one at call 5 must.
TEST(FrameFaultEndToEnd, LastingWaitFailureIsSaidOnceAndTriedAtTheIdlePace) {
    constexpr int kCeiling = 2000;  // 40 s of 20 ms sleeps; the run lasts about 3 s
    qmx_test::TempDir dir;
    const SessionRun result = run({.scenario = qmx_test::fastScenario(
                                       {{"faults",
                                         {fault("xrWaitFrame", "XR_ERROR_RUNTIME_FAILURE", kCeiling),
                                          fault("xrWaitFrame", "XR_ERROR_RUNTIME_FAILURE", 5),
                                          {{"function", "xrWaitFrame"}, {"result", "XR_ERROR_RUNTIME_FAILURE"}}}}}),
                                   .until = {kFailedFrameWait},
                                   .settle = std::chrono::milliseconds(3000)},
                                  dir);
    expectCleanRun(result, {"faults[0]"});
    const std::string console = mainThreadConsole(result.console);
    const std::string head =
        kSimxrStart + viewsText() + state("[1] Idle") + state("[2] Ready") + kFailedFrameWait + kFailedFrameWait + " (";
    ASSERT_EQ(console.substr(0, head.size()), head) << console;
    const std::string tail = " times in a row)";
    ASSERT_GT(console.size(), head.size() + tail.size()) << console;
    ASSERT_EQ(console.substr(console.size() - tail.size()), tail) << console;
    const int times = std::stoi(console.substr(head.size()));
    EXPECT_GE(times, 5);
    EXPECT_LT(times, kCeiling);
    EXPECT_TRUE(result.frames.empty()) << "frames waited";
}

}  // namespace
}  // namespace qmx_e2e
