// Session life end to end: the program on simxr scenarios that drive the
// session through its states, switch rendering off, change the controllers,
// the swapchain and the runtime's Vulkan requirements. One table entry each.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "tests/e2e/e2e_support.h"

namespace qmx_e2e {
namespace {

using qmx_test::SessionRun;

// One table row. The Runs test hands scenario, until and settleMs to run, applies expectCleanRun
// to the result and then calls check, so a check holds only what is special to its case.
struct SessionCase {
    // Becomes the parameter part of the test's name, so GoogleTest needs it to be unique in the
    // table and made of letters, digits and underscores. The pointer is kept as it is, so it must
    // point to something lasting, such as a literal.
    const char* name;
    json scenario;  // merged over the fast scenario
    std::vector<std::string> until;
    // Nonzero in the cases that expect something not to happen or not to be printed again, where
    // ending at the awaited text could miss a late repeat.
    int settleMs;
    std::function<void(const SessionRun&)> check;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// Two events five frames apart, so press(20) presses at frame 20 and releases at frame 25. The
// result is an array that withEvents can append to.
json press(int frame) {
    return json::array({{{"frame", frame}, {"press", kAButton}}, {{"frame", frame + 5}, {"release", kAButton}}});
}

// Appends without sorting: press(40) with an event for frame 30 gives the order 40, 45, 30. The
// array is taken by value, so the caller's copy stays as it was.
json withEvents(json events, std::initializer_list<json> more) {
    for (const json& e : more) events.push_back(e);
    return events;
}

// The first logged frame whose room has `colour`; -1 when none has.
int firstFrame(const SessionRun& run, Colour colour) {
    // Returns the number stored in the frame, not its place in the log. The cases that ask for a
    // colour all set "probes" in their scenario.
    for (const json& frame : run.frames) {
        if (probeColour(frame) == colour) return frame["frame"].get<int>();
    }
    return -1;
}

// Frames in [from, to) that were submitted with a layer.
int renderedBetween(const SessionRun& run, int from, int to) {
    int count = 0;
    for (const json& frame : run.frames) {
        const int f = frame["frame"].get<int>();
        // The range is half open: from 100 to 300 takes in frames 100 to 299. A frame that was
        // logged but has no layer is not counted.
        if (f >= from && f < to && !frame["layers"].empty()) ++count;
    }
    return count;
}

// The delay ends on the 301st rendered frame counted from the press.
void expectDelayOverAfter300RenderedFrames(const SessionRun& run, int pressFrame) {
    // The first blue frame is the 301st rendered one and is itself left out of the count. With a
    // press at 20 and every frame rendered, frames 20 to 319 make 300 and blue starts at 320.
    const int blue = firstFrame(run, Colour::blue);
    // Stops here on -1, because the range below would then be empty and add a misleading count of
    // 0. ASSERT leaves only this helper; the calling check goes on.
    ASSERT_GE(blue, 0) << "the room never turned blue";
    EXPECT_EQ(renderedBetween(run, pressFrame, blue), 300) << "rendered frames from the press to the end of the delay";
}

// The braces choose the vector's iterator-range constructor, since a pointer to const char* does
// not convert to std::string.
std::vector<std::string> labels(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// The states up to focused, then `more`.
std::vector<std::string> startThen(std::initializer_list<const char*> more) {
    // The callers compare the whole list for equality, so a state that is missing, repeated or out
    // of order fails the case, not just a wrong last state.
    std::vector<std::string> states =
        labels({"[1] Idle", "[2] Ready", "[3] Synchronized", "[4] Visible", "[5] Focused"});
    states.insert(states.end(), more.begin(), more.end());
    return states;
}

// The cases outlive this function, so their lambdas must not capture locals by reference; the only
// capture, images, is by value.
std::vector<SessionCase> sessionCases() {
    std::vector<SessionCase> cases;
    cases.push_back({"LossPendingIdlesWithoutRepeatedErrors",
                     {{"events", {{{"frame", 30}, {"state", "loss_pending"}}}}},
                     {"[7] Loss Pending"},
                     400,
                     [](const SessionRun& run) {
                         EXPECT_EQ(stateChanges(run.console), startThen({"[7] Loss Pending"}));
                         // The text stops after "xr", so it matches an error reported for any
                         // OpenXR function whose name starts that way.
                         EXPECT_EQ(countOf(run.console, "\nError during xr"), 0u) << run.console;
                     }});
    cases.push_back({"LostSessionFromAFrameCallIdles",
                     {{"faults", {{{"function", "xrWaitFrame"}, {"result", "XR_ERROR_SESSION_LOST"}}}}},
                     {"\nError during xrWaitFrame. XR_ERROR_SESSION_LOST"},
                     400,
                     [](const SessionRun& run) {
                         // If the program went on to call xrWaitFrame after the loss, the message
                         // would appear again and the count would pass 1.
                         EXPECT_EQ(countOf(run.console, "\nError during xrWaitFrame. "), 1u) << run.console;
                     }});
    cases.push_back({"StoppedAndReadyAgainTheTestGoesOn",
                     {{"events", withEvents(press(20), {{{"frame", 120}, {"state", "stopping"}},
                                                        {{"frame", 200}, {"state", "ready"}}})},
                      {"probes", {{64, 64}}}},
                     {"[6] Stopping", "[2] Ready", "\nDelay over. Measuring Drift"},
                     0,
                     [](const SessionRun& run) {
                         // The scenario names only "stopping" and "ready"; the steps down through
                         // visible and synchronized, and back up to focused, must still be printed
                         // one by one.
                         EXPECT_EQ(stateChanges(run.console),
                                   startThen({"[4] Visible", "[3] Synchronized", "[6] Stopping", "[1] Idle",
                                              "[2] Ready", "[3] Synchronized", "[4] Visible", "[5] Focused"}));
                         // The press at 20 comes before the stop at 120, so the 300 frames are
                         // spread over both runs of the session. A count that began again after
                         // the restart would make the total too high.
                         expectDelayOverAfter300RenderedFrames(run, 20);
                         EXPECT_EQ(countOf(run.console, "\nPlace the controllers on a static surface."), 1u);
                     }});
    // The press is read in its frame's sync; the visible frame on the way down
    // has no sync, and must not take the same answer for a second press.
    cases.push_back(
        {"PressAsTheSessionStopsCountsOnce",
         {{"events",
           withEvents(press(100), {{{"frame", 100}, {"state", "stopping"}}, {{"frame", 200}, {"state", "ready"}}})},
          {"probes", {{64, 64}}}},
         {"[6] Stopping", "[2] Ready", "\nDelay over. Measuring Drift"},
         0,
         [](const SessionRun& run) {
             EXPECT_EQ(countOf(run.console, "\nPlace the controllers on a static surface."), 1u) << run.console;
             // Counting starts at frame 100 itself, the same frame in which the stop is asked for.
             expectDelayOverAfter300RenderedFrames(run, 100);
         }});
    // A dashboard holds the session visible for 100 frames after the press:
    // rendering and the delay go on, the press is not taken again.
    cases.push_back(
        {"PressBeforeADashboardOpensCountsOnce",
         {{"events",
           withEvents(press(100), {{{"frame", 100}, {"state", "visible"}}, {{"frame", 200}, {"state", "focused"}}})},
          {"probes", {{64, 64}}}},
         {"\nDelay over. Measuring Drift"},
         0,
         [](const SessionRun& run) {
             // The session only drops to visible and returns; a Synchronized or Stopping entry
             // here would mean it went down further than asked.
             EXPECT_EQ(stateChanges(run.console), startThen({"[4] Visible", "[5] Focused"}));
             EXPECT_EQ(countOf(run.console, "\nPlace the controllers on a static surface."), 1u) << run.console;
             // Frames 100 to 199 are submitted without focus and count like the others, so with
             // every frame rendered the room turns blue at 400.
             expectDelayOverAfter300RenderedFrames(run, 100);
         }});
    cases.push_back({"FailingBeginRendersNothing",
                     {{"faults", {{{"function", "xrBeginSession"}, {"result", "XR_ERROR_RUNTIME_FAILURE"}}}}},
                     {"\nFailed to start OpenXR session. XR_ERROR_RUNTIME_FAILURE"},
                     300,
                     [](const SessionRun& run) {
                         EXPECT_TRUE(run.frames.empty()) << "frames were logged";
                         // Synchronized must not follow, as the session never began.
                         EXPECT_EQ(stateChanges(run.console), labels({"[1] Idle", "[2] Ready"}));
                     }});
    cases.push_back({"FramesNotToRenderDoNotAdvanceTheTest",
                     {{"events", withEvents(press(20), {{{"frame", 100}, {"should_render", false}},
                                                        {{"frame", 300}, {"should_render", true}}})},
                      {"probes", {{64, 64}}}},
                     {"\nDelay over. Measuring Drift"},
                     0,
                     [](const SessionRun& run) {
                         // Frames 20 to 99 give 80 rendered frames, 100 to 299 give none, and 300
                         // to 519 give the other 220, so blue starts at 520.
                         EXPECT_EQ(firstFrame(run, Colour::blue), 520);
                         EXPECT_EQ(renderedBetween(run, 100, 300), 0);
                     }});
    // The actions are read in every focused frame, rendered or not: a press
    // and its release while the runtime asks for no rendering start the test
    // at the next rendered frame.
    cases.push_back({"PressInFramesNotToRenderCountsAtTheNextRenderedFrame",
                     {{"events", withEvents(press(150), {{{"frame", 100}, {"should_render", false}},
                                                         {{"frame", 300}, {"should_render", true}}})},
                      {"probes", {{64, 64}}}},
                     {"\nDelay over. Measuring Drift"},
                     0,
                     [](const SessionRun& run) {
                         EXPECT_EQ(countOf(run.console, "\nPlace the controllers on a static surface."), 1u)
                             << run.console;
                         EXPECT_EQ(renderedBetween(run, 100, 300), 0);
                         // The press at 150 and the release at 155 both fall in the unrendered
                         // span of 100 to 299, so the press has to be remembered until frame 300.
                         EXPECT_EQ(firstFrame(run, Colour::black), 300) << "the frame the press is counted in";
                         // Counted from 300 and not from the press at 150, which puts the first
                         // blue frame at 600 when every later frame is rendered.
                         expectDelayOverAfter300RenderedFrames(run, 300);
                     }});
    cases.push_back(
        {"EveryEventTypeIsPrinted",
         {{"events",
           {{{"frame", 10}, {"event", "events_lost"}},
            {{"frame", 11}, {"event", "reference_space_change"}},
            {{"frame", 12}, {"event", "interaction_profile_changed"}},
            {{"frame", 13}, {"event", "instance_loss_pending"}}}},
          {"stop_after_frames", 40}},
         {"[8] Exiting"},
         0,
         [](const SessionRun& run) {
             // The end set by stop_after_frames also takes the session down through each state, so
             // Exiting comes after Stopping and Idle.
             EXPECT_EQ(stateChanges(run.console),
                       startThen({"[4] Visible", "[3] Synchronized", "[6] Stopping", "[1] Idle", "[8] Exiting"}));
             EXPECT_EQ(countOf(run.console, "\nOpenXR: Events Lost: 1"), 1u);
             EXPECT_EQ(countOf(run.console, "\nOpenXR: Reference Space Change Pending"), 1u);
             // Two are expected although the scenario lists only one, at frame 12.
             EXPECT_EQ(countOf(run.console, "\nOpenXR: Interaction Profile Changed"), 2u);
             // Guards the index below: without a 14th entry, reading run.frames[13] would be out
             // of range.
             ASSERT_GT(run.frames.size(), 13u);
             // Index 13 is taken to be frame 13, the frame of the event, which holds as long as
             // the log has one entry per frame from 0. OpenXR time is in nanoseconds, so 1e9 adds
             // one second.
             const double loss = run.frames[13]["display_time"].get<double>() + 1e9;
             EXPECT_EQ(countOf(run.console, "\nOpenXR: Instance Loss Pending at " + number(loss)), 1u) << run.console;
         }});
    cases.push_back({"UnknownStateIsPrintedAndKeepsTheLastOne",
                     {{"events", withEvents(press(40), {{{"frame", 30}, {"state", 9}}})}, {"stop_after_frames", 60}},
                     {"[8] Exiting"},
                     0,
                     [](const SessionRun& run) {
                         // The newline after the 9 keeps a longer number that starts with 9 from
                         // matching.
                         EXPECT_EQ(countOf(run.console, "\nOpenXR Unknown Session State 9\n"), 1u) << run.console;
                         // Still focused: the actions are synchronised and the press counts.
                         EXPECT_EQ(countOf(run.console, "\nPlace the controllers on a static surface."), 1u);
                     }});
    cases.push_back({"ProfileWithoutBindingsLeavesTheControllersOut",
                     {{"profile", "/interaction_profiles/khr/simple_controller"},
                      {"events", press(20)},
                      {"probes", {{64, 64}}},
                      {"stop_after_frames", 80}},
                     {"[8] Exiting"},
                     0,
                     [](const SessionRun& run) {
                         EXPECT_EQ(countOf(run.console, "\nPlace the controllers"), 0u);
                         EXPECT_EQ(countOf(run.console, "Error"), 0u) << run.console;
                         int rendered = 0;
                         for (const json& frame : run.frames) {
                             EXPECT_FALSE(frame["hands"]["left"]["located"].get<bool>()) << frame.dump();
                             EXPECT_FALSE(frame["hands"]["right"]["located"].get<bool>()) << frame.dump();
                             const Colour c = probeColour(frame);
                             if (c != Colour::none) ++rendered;
                             // None is allowed for frames without a probed colour; grey is the
                             // only room colour accepted, so any sign of the test having started
                             // fails here.
                             EXPECT_TRUE(c == Colour::none || c == Colour::grey) << colourName(c);
                         }
                         // Without this the loop would also pass on a run that drew nothing, as
                         // every colour would be none.
                         EXPECT_GT(rendered, 50);
                     }});
    // Every image the runtime makes has its own slot: every frame it asks to
    // have rendered carries a layer, whichever image it hands out.
    for (int images : {2, 3, 4, 8}) {
        // The last branch takes every count but 2, 3 and 4. A new count in the loop needs its own
        // branch, or two cases would share a name and GoogleTest would refuse them.
        cases.push_back({images == 2   ? "SwapchainOf2Images"
                         : images == 3 ? "SwapchainOf3Images"
                         : images == 4 ? "SwapchainOf4Images"
                                       : "SwapchainOf8Images",
                         {{"system", {{"swapchain_images", images}}}, {"events", press(20)}, {"probes", {{64, 64}}}},
                         {"\nDelay over. Measuring Drift"},
                         0,
                         [images](const SessionRun& run) {
                             std::set<int> used;
                             int withoutLayer = 0;
                             for (const json& frame : run.frames) {
                                 // Leaves out frames the runtime did not want rendered and frames
                                 // that were begun but not ended, neither of which has to carry a
                                 // layer.
                                 if (!frame["should_render"].get<bool>() || !frame["ended"].get<bool>()) continue;
                                 // The counter goes up only when the layers are empty, and only
                                 // the first five such frames are reported, so a broken run does
                                 // not flood the output.
                                 if (frame["layers"].empty() && ++withoutLayer <= 5) {
                                     ADD_FAILURE() << "no layer in frame " << frame["frame"];
                                 }
                                 for (const json& layer : frame["layers"]) {
                                     for (const json& view : layer["views"])
                                         used.insert(view["image_index"].get<int>());
                                 }
                             }
                             EXPECT_EQ(withoutLayer, 0) << "rendered frames without a layer";
                             // The set holds each image index once, so its size equals the
                             // swapchain's only if every image was drawn into at some time.
                             EXPECT_EQ(used.size(), static_cast<size_t>(images)) << "images drawn into";
                             expectDelayOverAfter300RenderedFrames(run, 20);
                         }});
    }
    // simxr will not describe an empty view, but a view enumeration that
    // fails leaves none.
    cases.push_back(
        {"NoUsableViewRendersNothing",
         {{"faults",
           {{{"function", "xrEnumerateViewConfigurationViews"}, {"result", "XR_ERROR_RUNTIME_FAILURE"}, {"call", 2}}}},
          {"events", press(20)},
          {"stop_after_frames", 40}},
         {"[8] Exiting"},
         0,
         [](const SessionRun& run) {
             // The fault is set on call 2. OpenXR enumerations are commonly called once for the
             // count and again for the entries, so the count can succeed while the entries fail.
             EXPECT_EQ(countOf(run.console, "\nNo usable OpenXR view: the headset is not rendered"), 1u) << run.console;
             EXPECT_EQ(countOf(run.console, "\nConfig Views"), 0u);
             EXPECT_EQ(renderedBetween(run, 0, 40), 0);
             // The button is pressed at frame 20, well before the end at 40, so a missing prompt
             // means the press was not acted on.
             EXPECT_EQ(countOf(run.console, "\nPlace the controllers"), 0u) << "the test ran unseen";
         }});
    // A runtime whose colour formats are none the program renders into: it
    // asks for no format it was not offered.
    cases.push_back({"NoColourFormatToRenderIntoRendersNothing",
                     {{"system", {{"swapchain_formats", {VK_FORMAT_D32_SFLOAT, VK_FORMAT_D16_UNORM}}}},
                      {"events", press(20)},
                      {"stop_after_frames", 40}},
                     {"[8] Exiting"},
                     0,
                     [](const SessionRun& run) {
                         EXPECT_EQ(countOf(run.console,
                                           "\nOpenXR offers no swapchain format the program can render into: the "
                                           "headset is not rendered"),
                                   1u)
                             << run.console;
                         // The program must give up before trying to create a swapchain, not fail
                         // in the attempt.
                         EXPECT_EQ(countOf(run.console, "\nFailed to create OXR color swapchain "), 0u) << run.console;
                         EXPECT_EQ(renderedBetween(run, 0, 40), 0);
                         EXPECT_EQ(countOf(run.console, "\nPlace the controllers"), 0u) << "the test ran unseen";
                     }});
    // lavapipe offers 1 and 4 samples.
    cases.push_back({"FourSamplesAreUsedForTheSwapchainAndTheDepth",
                     {{"system", {{"recommended_samples", 4}}}, {"stop_after_frames", 30}},
                     {"[8] Exiting"},
                     0,
                     [](const SessionRun& run) {
                         EXPECT_EQ(countOf(run.console, "\nOpenXR recommended sample count is not 1"), 1u);
                         // More than 20 of the 30 frames leaves room for a few at the start that
                         // carry no layer.
                         EXPECT_GT(renderedBetween(run, 0, 30), 20);
                     }});
    // Extension lists as the runtime hands them out, names parted by blanks. The rows differ in
    // where the blanks stand: no text, a lone blank, two between names, and one at each end.
    struct Strings {
        const char* name;
        const char* instance;
        const char* device;
    };
    for (const Strings& s : {
             Strings{"RequiredExtensionsEmpty", "", ""},
             Strings{"RequiredExtensionsOneBlank", " ", " "},
             Strings{"RequiredExtensionsDoubleBlank", "VK_KHR_external_memory_capabilities  VK_KHR_surface",
                     "VK_KHR_external_memory  VK_KHR_maintenance1"},
             Strings{"RequiredExtensionsBlankAround", " VK_KHR_external_memory_capabilities ",
                     " VK_KHR_external_memory "},
         }) {
        // s.name may be kept because it points to a literal; the Strings row itself is gone when
        // the loop ends.
        cases.push_back({s.name,
                         {{"system", {{"instance_extensions", s.instance}, {"device_extensions", s.device}}},
                          {"probes", {{64, 64}}},
                          {"stop_after_frames", 30}},
                         {"[8] Exiting"},
                         0,
                         [](const SessionRun& run) {
                             // A list split badly would yield an empty extension name, and Vulkan
                             // refuses to create an instance or device with an extension it does
                             // not know.
                             EXPECT_EQ(countOf(run.console, "Failed"), 0u) << run.console;
                             // Also fails on a message that reports trouble but carries a success
                             // code.
                             EXPECT_EQ(countOf(run.console, "VK_SUCCESS"), 0u) << run.console;
                             EXPECT_GT(renderedBetween(run, 0, 30), 20);
                         }});
    }
    return cases;
}

class SessionEndToEnd : public ::testing::TestWithParam<SessionCase> {};

TEST_P(SessionEndToEnd, Runs) {
    const SessionCase& c = GetParam();
    // Declared before the run and alive until the test ends, so the directory outlasts both the
    // run and the check.
    qmx_test::TempDir dir;
    const SessionRun result = run({.scenario = qmx_test::fastScenario(c.scenario),
                                   .until = c.until,
                                   .settle = std::chrono::milliseconds(c.settleMs)},
                                  dir);
    expectCleanRun(result);
    // Reached even when expectCleanRun has recorded failures, so one run can show both kinds.
    c.check(result);
}

// The generator replaces GoogleTest's default index with the case's name, so a single scenario can
// be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Scenarios, SessionEndToEnd, ::testing::ValuesIn(sessionCases()),
                         [](const ::testing::TestParamInfo<SessionCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qmx_e2e
