// Scenario files that cannot be used fail xrCreateInstance with one line
// naming the file, the field and the problem; without a file the built-in
// demonstration runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client.h"

namespace simxr_test {
namespace {

using nlohmann::json;

// What stands at the scenario's path, when it is not a file with `content`.
enum class Path { File, Missing, Fifo, Directory, Oversized };

// One unusable scenario and the message it must give. Rows that leave out path get a regular file
// holding content. Rows whose path is not a file pass a null content, which is never read, because
// the test writes content for Path::File alone.
struct BadCase {
    const char* name;
    const char* content;
    // Where the problem lies, as the message writes it: dots between nested fields and an index
    // for list entries, as in "events[0].frame". "(file)" stands for a file that cannot be used at
    // all and "(top level)" for the document as a whole.
    const char* field;
    // The start of the message after the field. It may stop short of the full text: "expected an
    // integer" also matches a message that goes on to name a range.
    const char* problem;
    Path path = Path::File;
};
// GoogleTest finds this overload through the argument's namespace and prints the case's name,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Empty: it ties the BadCase parameter to a suite name that the test and its list of cases share.
class SimxrBadScenario : public ::testing::TestWithParam<BadCase> {};

// Puts the case's file, or whatever stands in its place, at a fresh path, creates an instance with
// stderr captured, and then checks three things: the error code, the handle left null, and exactly
// one line from the runtime that begins with the expected text.
TEST_P(SimxrBadScenario, FailsInstanceCreationWithOneLine) {
    const BadCase& bc = GetParam();
    TempDir dir;
    // The path is chosen for every case, but for Path::Missing nothing is created there.
    std::string file = dir.file("bad.json");
    // The assertions in here return from the test on failure. That is harmless at this point
    // because the watchdog thread does not exist yet.
    switch (bc.path) {
        case Path::File:
            writeText(file, bc.content);
            break;
        case Path::Missing:
            break;
        case Path::Fifo:
            // Mode 0600 lets this user both read and write, which the watchdog needs in order to
            // open the FIFO as a writer.
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0) << std::strerror(errno);
            break;
        case Path::Directory:
            ASSERT_TRUE(std::filesystem::create_directory(file));
            break;
        case Path::Oversized:
            writeText(file, "{}");
            // 64 << 20 is 67108864 bytes, exactly 64 MiB; the extra byte makes this the smallest
            // size over the limit.
            std::filesystem::resize_file(file, (uintmax_t{64} << 20) + 1);  // sparse: nothing written
            break;
    }
    // Should the runtime open a FIFO, it would wait for a writer for good:
    // after 10 s the test gives it one, so that it fails instead of hanging.
    std::atomic<bool> created{false};
    std::thread watchdog;
    if (bc.path == Path::Fifo) {
        // The lambda holds created and file by reference, so the thread must be joined before the
        // test body ends.
        watchdog = std::thread([&] {
            // 1000 waits of 10 ms make the 10 s limit. Checking between short waits lets the
            // thread end within about 10 ms of the call's return, so a passing run is not held up.
            for (int i = 0; i < 1000 && !created; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The loop also ends when the instance was created in time; only a real timeout may go
            // on to report a failure.
            if (created) return;
            ADD_FAILURE() << "xrCreateInstance still blocked on the FIFO after 10 s";
            // Opening the FIFO for writing releases a reader blocked in open. The temporary stream
            // closes at the end of the statement, so the reader then gets "{}" followed by the end
            // of the file.
            std::ofstream(file) << "{}";
        });
    }
    // The client is built before the capture begins, so err holds only what is written to stderr
    // during createInstance().
    Client c({.xrValidation = false, .vkValidation = false, .scenario = file});
    ::testing::internal::CaptureStderr();
    // The result is kept and checked later. An assertion here could leave the test with stderr
    // still captured and the watchdog still running.
    XrResult r = c.createInstance();
    std::string err = ::testing::internal::GetCapturedStderr();
    // This must come before the join: otherwise the join would wait out the 10 s and the watchdog
    // would report a call that had in fact returned. It is set whatever the result, since
    // returning at all is what counts.
    created = true;
    // Only the FIFO case starts the thread, and joining one that was never started throws. The
    // join also has to precede the ASSERT_EQ below, because destroying a std::thread that is still
    // joinable ends the whole program.
    if (watchdog.joinable()) watchdog.join();
    EXPECT_EQ(r, XR_ERROR_INITIALIZATION_FAILED);
    // A failed creation must not leave a handle behind that a caller might go on to use.
    EXPECT_EQ(c.instance, XR_NULL_HANDLE);
    // Other lines on stderr are let through, as the runtime is not the only code that can write
    // there. Only those starting with "simxr:" are collected and counted.
    std::vector<std::string> ours;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("simxr:", 0) == 0) ours.push_back(line);
    }
    // One problem gives one line, neither silence nor a string of follow-on errors. It is an
    // assertion because ours[0] is read next; on failure the whole of stderr is shown.
    ASSERT_EQ(ours.size(), 1u) << err;
    // For the case "not_json" this is "simxr: scenario ", the path of bad.json, and ": (top
    // level): not JSON". Comparing only want.size() characters lets the runtime add detail after
    // it; a shorter line fails, since substr stops at its end.
    const std::string want = "simxr: scenario " + file + ": " + bc.field + ": " + bc.problem;
    EXPECT_EQ(ours[0].substr(0, want.size()), want) << ours[0];
}

// Many rows sit one step past a limit, such as frame 2147483649 against 2147483648. 1e309 is too
// big for a double, while 1e308 is a double but outside the field's range, so the messages differ.
// A notice of 4 frames before frame 3 would fall on frame -1. With max_width 1023 the recommended
// width is not given: its default of 1024 is what exceeds the maximum. A numeric state starts at 9
// because the session states of OpenXR end at 8. Row names become test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, SimxrBadScenario,
    ::testing::Values(
        BadCase{"missing", nullptr, "(file)", "cannot be read", Path::Missing},
        BadCase{"fifo", nullptr, "(file)", "not a regular file", Path::Fifo},
        BadCase{"directory", nullptr, "(file)", "not a regular file", Path::Directory},
        BadCase{"over_64_mib", nullptr, "(file)", "larger than 64 MiB", Path::Oversized},
        BadCase{"beyond_a_double", R"({"left": {"jitter_mm": 1e309}})", "left.jitter_mm",
                "a number beyond the range of a double"},
        BadCase{"beyond_a_float", R"({"right": {"position": [1e39, 0, 0]}})", "right.position[0]",
                "expected a number from -1000 to 1000"},
        BadCase{"keyframe_far_away", R"({"right": {"path": [[3, 0, 1, 0], [4, 0, 1e6, 0]]}})", "right.path[1][2]",
                "expected a number from -1000 to 1000"},
        BadCase{"jitter_beyond_range", R"({"left": {"jitter_mm": 1e308}})", "left.jitter_mm",
                "expected a number from 0 to 1000"},
        BadCase{"refresh_tiny", R"({"refresh_hz": 1e-9})", "refresh_hz", "expected a number from 1 to 1000"},
        BadCase{"refresh_denormal", R"({"refresh_hz": 5e-324})", "refresh_hz", "expected a number from 1 to 1000"},
        BadCase{"refresh_a_day_long", R"({"pacing": "realtime", "refresh_hz": 1e-5})", "refresh_hz",
                "expected a number from 1 to 1000"},
        BadCase{"duplicate_key", R"({"pacing": "fast", "pacing": "realtime"})", "pacing", "given twice"},
        BadCase{"duplicate_nested_key", R"({"events": [{"frame": 1, "frame": 2, "should_render": true}]})",
                "events[0].frame", "given twice"},
        BadCase{"repeated_keyframe_frame", R"({"right": {"path": [[5, 0, 1, 0], [5, 0, 1.5, 0]]}})", "right.path[1]",
                "keyframes must be in increasing frame order"},
        BadCase{"frame_beyond_range", R"({"events": [{"frame": 2147483649, "should_render": false}]})",
                "events[0].frame", "expected an integer from 0 to 2147483648"},
        BadCase{"integer_beyond_64_bits", R"({"system": {"swapchain_images": 18446744073709551615}})",
                "system.swapchain_images", "expected an integer from 1 to 8"},
        BadCase{"nested_too_deep", R"({"probes": [[[[[[[[[0]]]]]]]]]})", "probes[0][0][0][0][0][0][0]",
                "nested deeper than any scenario field"},
        BadCase{"not_json", "{\"pacing\": ", "(top level)", "not JSON"},
        BadCase{"not_an_object", "[1, 2]", "(top level)", "expected an object"},
        BadCase{"unknown_field", R"({"pacing": "fast", "speed": 3})", "speed", "unknown field"},
        BadCase{"unknown_nested_field", R"({"head": {"fov": {"left": 40, "middle": 1}}})", "head.fov.middle",
                "unknown field"},
        BadCase{"wrong_type", R"({"refresh_hz": "ninety"})", "refresh_hz", "expected a number"},
        BadCase{"wrong_enum", R"({"pacing": "slow"})", "pacing", "expected \"realtime\" or \"fast\""},
        BadCase{"wrong_jitter_shape", R"({"right": {"jitter_shape": "normal"}})", "right.jitter_shape",
                "expected \"uniform\", \"bell\" or \"gaussian\""},
        BadCase{"head_jitter_shape", R"({"head": {"jitter_shape": "normal"}})", "head.jitter_shape",
                "expected \"uniform\", \"bell\" or \"gaussian\""},
        BadCase{"head_has_no_path", R"({"head": {"path": []}})", "head.path", "unknown field"},
        BadCase{"orientation_jitter_beyond_range", R"({"left": {"orientation_jitter_deg": 90.5}})",
                "left.orientation_jitter_deg", "expected a number from 0 to 90"},
        BadCase{"drift_not_per_axis", R"({"right": {"drift_mm_per_min": 1}})", "right.drift_mm_per_min",
                "expected [x, y, z]"},
        BadCase{"drift_beyond_range", R"({"right": {"drift_mm_per_min": [0, 1001, 0]}})", "right.drift_mm_per_min[1]",
                "expected a number from -1000 to 1000"},
        BadCase{"head_drift_beyond_range", R"({"head": {"drift_mm_per_min": [-1000.5, 0, 0]}})",
                "head.drift_mm_per_min[0]", "expected a number from -1000 to 1000"},
        BadCase{"inferred_drift_text", R"({"left": {"inferred_drift_mm_per_s": [0, "fast", 0]}})",
                "left.inferred_drift_mm_per_s[1]", "expected a number"},
        BadCase{"dropout_beyond_range", R"({"left": {"dropout_rate": 1.5}})", "left.dropout_rate",
                "expected a number from 0 to 1"},
        BadCase{"prediction_not_an_object", R"({"prediction": 10})", "prediction", "expected an object"},
        BadCase{"prediction_unknown_field", R"({"prediction": {"lag": 10}})", "prediction.lag", "unknown field"},
        BadCase{"lag_beyond_range", R"({"prediction": {"lag_ms": 1001}})", "prediction.lag_ms",
                "expected a number from 0 to 1000"},
        BadCase{"history_negative", R"({"prediction": {"history_ms": -1}})", "prediction.history_ms",
                "expected a number from 0 to 8.64e+07"},
        BadCase{"offset_on_a_loss", R"({"events": [{"frame": 3, "tracking": "lost", "hand": "left",
                "offset_mm": [1, 0, 0]}]})",
                "events[0].offset_mm", "only a found event carries an offset"},
        BadCase{"offset_on_a_press", R"({"events": [{"frame": 3, "press": "/user/hand/right/input/a/click",
                "offset_mm": [1, 0, 0]}]})",
                "events[0].offset_mm", "only a found event carries an offset"},
        BadCase{"offset_beyond_range", R"({"events": [{"frame": 3, "head_tracking": "found",
                "offset_mm": [0, 0, 10000.5]}]})",
                "events[0].offset_mm[2]", "expected a number from -10000 to 10000"},
        BadCase{"offset_not_per_axis", R"({"events": [{"frame": 3, "tracking": "found", "hand": "right",
                "offset_mm": [1, 2]}]})",
                "events[0].offset_mm", "expected [x, y, z]"},
        BadCase{"wrong_nested_type", R"({"left": {"jitter_mm": "a little"}})", "left.jitter_mm", "expected a number"},
        BadCase{"bad_keyframe", R"({"right": {"path": [[0, 1, 2, 3], [5, 1, 2]]}})", "right.path[1]",
                "expected [frame, x, y, z]"},
        BadCase{"out_of_range", R"({"system": {"swapchain_images": 9}})", "system.swapchain_images",
                "expected an integer from 1 to 8"},
        BadCase{"no_swapchain_format", R"({"system": {"swapchain_formats": []}})", "system.swapchain_formats",
                "expected a list of one or more VkFormat values"},
        BadCase{"swapchain_format_not_given", R"({"system": {"swapchain_formats": [43, 45]}})",
                "system.swapchain_formats[1]", "not a format simxr can give"},
        BadCase{"swapchain_format_twice", R"({"system": {"swapchain_formats": [50, 126, 50]}})",
                "system.swapchain_formats[2]", "listed twice"},
        BadCase{"swapchain_format_by_name", R"({"system": {"swapchain_formats": ["VK_FORMAT_R8G8B8A8_SRGB"]}})",
                "system.swapchain_formats[0]", "expected an integer"},
        BadCase{"reference_spaces_without_local", R"({"system": {"reference_spaces": ["view", "stage"]}})",
                "system.reference_spaces", "must hold \"view\" and \"local\""},
        BadCase{"reference_space_unknown", R"({"system": {"reference_spaces": ["view", "local", "floor"]}})",
                "system.reference_spaces[2]", "expected \"view\", \"local\" or \"stage\""},
        BadCase{"reference_space_twice", R"({"system": {"reference_spaces": ["local", "view", "local"]}})",
                "system.reference_spaces[2]", "listed twice"},
        BadCase{"bad_press", R"({"events": [{"frame": 3, "press": "/user/foot/input/a/click"}]})", "events[0].press",
                "expected an input path"},
        BadCase{"state_in_the_enumeration", R"({"events": [{"frame": 3, "state": 4}]})", "events[0].state",
                "expected an integer from 9 to 2147483647"},
        BadCase{"two_kinds", R"({"events": [{"frame": 3, "should_render": false, "state": "ready"}]})", "events[0]",
                "expected exactly one of"},
        BadCase{"tracking_level_unknown", R"({"events": [{"frame": 3, "tracking": "sideways", "hand": "left"}]})",
                "events[0].tracking",
                "expected \"found\", \"position_lost\", \"lost\", \"inferred\", \"frozen\" or \"snap_to_origin\""},
        BadCase{"head_tracking_level_unknown", R"({"events": [{"frame": 3, "head_tracking": "gone"}]})",
                "events[0].head_tracking",
                "expected \"found\", \"position_lost\", \"lost\", \"inferred\", \"frozen\" or \"snap_to_origin\""},
        BadCase{"head_tracking_names_a_hand", R"({"events": [{"frame": 3, "head_tracking": "lost", "hand": "left"}]})",
                "events[0].hand", "only a tracking event names a hand"},
        BadCase{"hand_and_head_tracking", R"({"events": [{"frame": 3, "tracking": "lost", "hand": "left",
                "head_tracking": "lost"}]})",
                "events[0]", "expected exactly one of"},
        BadCase{"recentre_of_no_such_space", R"({"events": [{"frame": 3, "recentre": "floor"}]})", "events[0].recentre",
                "expected \"stage\" or \"local\""},
        BadCase{"recentre_of_an_unlisted_stage",
                R"({"system": {"reference_spaces": ["view", "local"]}, "events": [{"frame": 3, "recentre": "stage"}]})",
                "events[0].recentre", "the stage is not in system.reference_spaces"},
        BadCase{"recentre_tilted",
                R"({"events": [{"frame": 3, "recentre": "stage", "orientation": [0.7071068, 0, 0, 0.7071068]}]})",
                "events[0].orientation", "expected a turn about the vertical axis only"},
        BadCase{"recentre_not_unit", R"({"events": [{"frame": 3, "recentre": "local", "orientation": [0, 0, 0, 2]}]})",
                "events[0].orientation", "expected a unit quaternion"},
        BadCase{"recentre_far_away", R"({"events": [{"frame": 3, "recentre": "stage", "position": [0, 0, 2000]}]})",
                "events[0].position[2]", "expected a number from -1000 to 1000"},
        BadCase{"recentre_announced_before_frame_0",
                R"({"events": [{"frame": 3, "recentre": "stage", "notice_frames": 4}]})", "events[0].notice_frames",
                "expected an integer from 0 to 3"},
        BadCase{"recentre_pose_valid_text", R"({"events": [{"frame": 3, "recentre": "stage", "pose_valid": "no"}]})",
                "events[0].pose_valid", "expected true or false"},
        BadCase{"position_without_a_recentre",
                R"({"events": [{"frame": 3, "should_render": false, "position": [0, 0, 0]}]})", "events[0].position",
                "only a recentre event has it"},
        BadCase{"recentre_and_another_kind", R"({"events": [{"frame": 3, "recentre": "stage", "state": "ready"}]})",
                "events[0]", "expected exactly one of"},
        BadCase{"recommended_width_over_the_default_max", R"({"system": {"recommended_width": 4097}})",
                "system.recommended_width", "greater than system.max_width"},
        BadCase{"recommended_width_over_a_given_max", R"({"system": {"max_width": 1023}})", "system.recommended_width",
                "greater than system.max_width"},
        BadCase{"recommended_height_over_the_default_max", R"({"system": {"recommended_height": 4097}})",
                "system.recommended_height", "greater than system.max_height"},
        BadCase{"recommended_height_over_a_given_max",
                R"({"system": {"max_height": 1000, "recommended_height": 1001}})", "system.recommended_height",
                "greater than system.max_height"},
        BadCase{"recommended_samples_over_the_default_max", R"({"system": {"recommended_samples": 5}})",
                "system.recommended_samples", "greater than system.max_samples"},
        BadCase{"recommended_samples_over_a_given_max", R"({"system": {"max_samples": 2, "recommended_samples": 3}})",
                "system.recommended_samples", "greater than system.max_samples"},
        BadCase{"unknown_function", R"({"faults": [{"function": "xrFlyAway", "result": "XR_ERROR_RUNTIME_FAILURE"}]})",
                "faults[0].function", "not a function of this runtime"},
        BadCase{"unknown_result", R"({"faults": [{"function": "xrWaitFrame", "result": "XR_OOPS"}]})",
                "faults[0].result", "unknown XrResult name"},
        BadCase{"withheld_not_a_list", R"({"withheld_extensions": "XR_KHR_vulkan_enable"})", "withheld_extensions",
                "expected a list of extension names"},
        BadCase{"withheld_empty_name", R"({"withheld_extensions": ["XR_KHR_vulkan_enable", ""]})",
                "withheld_extensions[1]", "empty"},
        BadCase{"instance_lost_frame_negative", R"({"instance_lost_frame": -1})", "instance_lost_frame",
                "expected an integer from 0 to 2147483648"},
        BadCase{"instance_lost_frame_text", R"({"instance_lost_frame": "soon"})", "instance_lost_frame",
                "expected an integer"},
        BadCase{"active_from_frame_negative", R"({"right": {"active_from_frame": -1}})", "right.active_from_frame",
                "expected an integer from 0 to 2147483648"},
        BadCase{"active_from_frame_beyond_range", R"({"left": {"active_from_frame": 2147483649}})",
                "left.active_from_frame", "expected an integer from 0 to 2147483648"},
        BadCase{"active_from_frame_not_whole", R"({"left": {"active_from_frame": 1.5}})", "left.active_from_frame",
                "expected an integer"},
        BadCase{"not_unit_quaternion", R"({"head": {"orientation": [0, 0, 0, 2]}})", "head.orientation",
                "expected a unit quaternion"},
        BadCase{"log_nowhere", R"({"log": "/nonexistent_simxr_dir/log.jsonl"})", "log",
                "cannot write into /nonexistent_simxr_dir"},
        BadCase{"capture_nowhere", R"({"capture": {"frames": [1], "dir": "/nonexistent_simxr_dir"}})", "capture.dir",
                "cannot write into /nonexistent_simxr_dir"}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// Each range's ends are the scenario's to use.
struct EdgeCase {
    // Used as the test's name as well, so it must be unique within the list and made of letters,
    // digits and underscores.
    const char* name;
    // The scenario's JSON text. It is always written to a regular file, so unlike BadCase there is
    // no path kind to choose.
    const char* content;
};
// Prints the case by name in test output, as the overload for BadCase does.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// Empty as well: it gives the accepted scenarios a suite of their own, with EdgeCase as the
// parameter.
class SimxrEdgeScenario : public ::testing::TestWithParam<EdgeCase> {};

// The counterpart of the rejected cases: a value exactly on a limit must be taken. Together the
// two suites pin a limit from both sides, for instance 8 swapchain images here and 9 there.
TEST_P(SimxrEdgeScenario, IsAccepted) {
    TempDir dir;
    writeText(dir.file("edge.json"), GetParam().content);
    Client c({.xrValidation = false, .vkValidation = false, .scenario = dir.file("edge.json")});
    ::testing::internal::CaptureStderr();
    // The capture is ended before the result is checked, so that the runtime's own message can be
    // shown when a case fails.
    const XrResult r = c.createInstance();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Comparing names rather than numbers makes a failure print the XrResult by name, next to what
    // the runtime wrote.
    EXPECT_EQ(resultName(r), "XR_SUCCESS") << err;
    // Acceptance must be silent. The search covers all of stderr, not just the starts of lines, so
    // a mere warning from the runtime fails the case too.
    EXPECT_EQ(err.find("simxr:"), std::string::npos) << err;
}

// A row can hold several limits at once, since they must all be accepted together.
// 9223372036854775807 is the largest signed 64-bit integer. The orientation [0, -1, 0, 0] is a
// half turn about the vertical axis and so passes the check that refuses a tilted recentre. Its
// notice_frames equals its frame, which puts the notice on frame 0, the earliest possible. The
// reference spaces are given as "local", "view" to show that their order is free.
INSTANTIATE_TEST_SUITE_P(
    Ranges, SimxrEdgeScenario,
    ::testing::Values(
        EdgeCase{"swapchain_images", R"({"system": {"swapchain_images": 8}})"},
        EdgeCase{"sizes_and_samples", R"({"system": {"max_width": 16384, "max_height": 16384,
                 "recommended_width": 16384, "recommended_height": 16384, "max_samples": 64,
                 "recommended_samples": 64, "physical_device_index": 1024}})"},
        EdgeCase{"seed", R"({"right": {"seed": 9223372036854775807, "jitter_mm": 1000}})"},
        EdgeCase{"positions", R"({"head": {"position": [1000, -1000, 1000]}, "left": {"position": [-1000, 1000, -1000],
                 "path": [[0, 1000, 1000, 1000], [2147483648, -1000, -1000, -1000]]}})"},
        EdgeCase{"refresh_lowest", R"({"refresh_hz": 1})"}, EdgeCase{"refresh_highest", R"({"refresh_hz": 1000})"},
        EdgeCase{"head", R"({"head": {"ipd": 0.2, "fov": {"left": 89, "right": 89, "up": 89, "down": 89}}})"},
        EdgeCase{"frames", R"({"events": [{"frame": 2147483648, "should_render": false}],
                 "capture": {"frames": [2147483648], "dir": "/tmp"}, "stop_after_frames": 2147483648,
                 "faults": [{"function": "xrWaitFrame", "result": "XR_SUCCESS", "call": 2147483648}]})"},
        EdgeCase{"probes", R"({"probes": [[16383, 16383], [0, 0]]})"},
        EdgeCase{"one_swapchain_format", R"({"system": {"swapchain_formats": [57]}})"},
        EdgeCase{"fewest_reference_spaces", R"({"system": {"reference_spaces": ["local", "view"]}})"},
        EdgeCase{"instance_lost_frame", R"({"instance_lost_frame": 0})"},
        EdgeCase{"active_from_frame",
                 R"({"left": {"active_from_frame": 0}, "right": {"active_from_frame": 2147483648}})"},
        EdgeCase{"trackers", R"({"left": {"jitter_mm": 1000, "jitter_shape": "gaussian", "orientation_jitter_deg": 90,
                 "drift_mm_per_min": [-1000, 1000, 0], "inferred_drift_mm_per_s": [1000, -1000, 0], "dropout_rate": 1},
                 "head": {"jitter_mm": 0, "jitter_shape": "bell", "orientation_jitter_deg": 0, "seed": 5,
                 "drift_mm_per_min": [0, 0, 0], "inferred_drift_mm_per_s": [0, 0, 0], "dropout_rate": 0}})"},
        EdgeCase{"prediction", R"({"prediction": {"lag_ms": 1000, "history_ms": 86400000}})"},
        EdgeCase{"no_history", R"({"prediction": {"lag_ms": 0, "history_ms": 0}})"},
        EdgeCase{"tracking_states", R"({"events": [{"frame": 1, "tracking": "inferred", "hand": "left"},
                 {"frame": 2, "tracking": "frozen", "hand": "right"}, {"frame": 3, "head_tracking": "snap_to_origin"},
                 {"frame": 4, "tracking": "found", "hand": "left", "offset_mm": [10000, -10000, 0]},
                 {"frame": 5, "head_tracking": "found", "offset_mm": [0, 0, 0]}]})"},
        EdgeCase{"recentres", R"({"events": [{"frame": 0, "recentre": "local", "pose_valid": false},
                 {"frame": 2147483648, "recentre": "stage", "position": [1000, -1000, 1000],
                  "orientation": [0, -1, 0, 0], "notice_frames": 2147483648}]})"}),
    [](const ::testing::TestParamInfo<EdgeCase>& i) { return std::string(i.param.name); });

// Sets system, pacing and head fields to values of its own and reads them back through the OpenXR
// calls an application would make. The order matters: the system needs the instance, the session
// needs Vulkan, and locating views needs a session and a frame's display time.
TEST(SimxrScenario, EverySystemFieldReachesTheApplication) {
    // Width, height and their maxima all differ, as do the four field-of-view angles, so that two
    // fields swapped on the way cannot pass unnoticed.
    ScenarioClient sc(json::parse(R"({
    "system": {"name": "Test HMD", "recommended_width": 800, "recommended_height": 600, "max_width": 2000,
               "max_height": 1000, "recommended_samples": 2, "max_samples": 8, "orientation_tracking": true,
               "position_tracking": false, "instance_extensions": "", "device_extensions": ""},
    "pacing": "fast", "refresh_hz": 120,
    "head": {"position": [0.5, 1.6, 0.25], "ipd": 0.07, "fov": {"left": 50, "right": 40, "up": 45, "down": 55}}})"),
                      {.xrValidation = false});
    Client& c = sc.client;
    ASSERT_EQ(c.createInstance(), XR_SUCCESS);
    // A fatal failure inside a helper returns only from that helper. The macro ends this test as
    // well, so that the calls below do not run on a missing system.
    ASSERT_NO_FATAL_FAILURE(c.getSystem());
    XrSystemProperties sp{XR_TYPE_SYSTEM_PROPERTIES};
    ASSERT_EQ(xrGetSystemProperties(c.instance, c.system, &sp), XR_SUCCESS);
    EXPECT_STREQ(sp.systemName, "Test HMD");
    EXPECT_EQ(sp.graphicsProperties.maxSwapchainImageWidth, 2000u);
    EXPECT_EQ(sp.graphicsProperties.maxSwapchainImageHeight, 1000u);
    EXPECT_TRUE(sp.trackingProperties.orientationTracking);
    EXPECT_FALSE(sp.trackingProperties.positionTracking);
    // OpenXR requires type to be set in each output structure before the call, hence both elements
    // are spelled out.
    XrViewConfigurationView v[2] = {{XR_TYPE_VIEW_CONFIGURATION_VIEW}, {XR_TYPE_VIEW_CONFIGURATION_VIEW}};
    uint32_t n = 0;
    ASSERT_EQ(
        xrEnumerateViewConfigurationViews(c.instance, c.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 2, &n, v),
        XR_SUCCESS);
    for (auto& view : v) {
        EXPECT_EQ(view.recommendedImageRectWidth, 800u);
        EXPECT_EQ(view.recommendedImageRectHeight, 600u);
        EXPECT_EQ(view.recommendedSwapchainSampleCount, 2u);
        EXPECT_EQ(view.maxSwapchainSampleCount, 8u);
    }
    // A capacity of 0 with no buffer asks only for the size needed, which is stored in n.
    ASSERT_EQ(c.getInstanceExtensions(c.instance, c.system, 0, &n, nullptr), XR_SUCCESS);
    EXPECT_EQ(n, 1u);  // empty, with its terminator
    ASSERT_NO_FATAL_FAILURE(c.createVulkan());
    ASSERT_EQ(c.createSession(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.createStage());
    ASSERT_TRUE(c.runUntil(XR_SESSION_STATE_READY));
    XrFrameState fs{XR_TYPE_FRAME_STATE};
    ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
    // 1000000000 / 120 = 8333333.33 ns, cut to a whole number.
    EXPECT_EQ(fs.predictedDisplayPeriod, 8333333);
    XrViewLocateInfo li{XR_TYPE_VIEW_LOCATE_INFO};
    li.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    li.displayTime = fs.predictedDisplayTime;
    // Located in the stage, the eyes come out at the head position the scenario gives; the view
    // space is tried further down.
    li.space = c.stage;
    XrViewState vs{XR_TYPE_VIEW_STATE};
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    ASSERT_EQ(xrLocateViews(c.session, &li, &vs, 2, &n, views), XR_SUCCESS);
    EXPECT_TRUE(vs.viewStateFlags & XR_VIEW_STATE_ORIENTATION_TRACKED_BIT);
    // Turning position_tracking off clears the tracked bit but not the pose: the positions checked
    // below are still those of the scenario.
    EXPECT_FALSE(vs.viewStateFlags & XR_VIEW_STATE_POSITION_TRACKED_BIT);
    // The head is not turned, so the eyes lie apart along x alone, each half of the 0.07 m IPD
    // from 0.5: the left at 0.465 and the right at 0.535.
    EXPECT_FLOAT_EQ(views[0].pose.position.x, 0.5f - 0.035f);
    EXPECT_FLOAT_EQ(views[1].pose.position.x, 0.5f + 0.035f);
    EXPECT_FLOAT_EQ(views[0].pose.position.y, 1.6f);
    EXPECT_FLOAT_EQ(views[0].pose.position.z, 0.25f);
    const float deg = 3.14159265f / 180.0f;
    // The scenario gives four positive angles in degrees. OpenXR wants radians with left and down
    // negative, so 50 to the left becomes about -0.8727. The left view is checked for the
    // horizontal pair and the right view for the vertical one.
    EXPECT_NEAR(views[0].fov.angleLeft, -50 * deg, 1e-5);
    EXPECT_NEAR(views[0].fov.angleRight, 40 * deg, 1e-5);
    EXPECT_NEAR(views[1].fov.angleUp, 45 * deg, 1e-5);
    EXPECT_NEAR(views[1].fov.angleDown, -55 * deg, 1e-5);
    // The view space is the head: the eyes sit half the IPD either side of it.
    const XrSpace view = c.referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    ASSERT_NE(view, XR_NULL_HANDLE);
    // Only the space changes; the display time and view configuration stay in li from the call
    // before.
    li.space = view;
    ASSERT_EQ(xrLocateViews(c.session, &li, &vs, 2, &n, views), XR_SUCCESS);
    // Seen from the head, its own position of 0.5, 1.6, 0.25 drops out, so just the 0.035 m offset
    // remains and y is 0.
    EXPECT_NEAR(views[1].pose.position.x, 0.035f, 1e-6);
    EXPECT_NEAR(views[1].pose.position.y, 0.0f, 1e-6);
}

// Narrows both lists in the scenario, then checks the runtime twice: the enumerations must give
// exactly the listed entries, and creating something left out must fail even though the
// application never asked what was offered.
TEST(SimxrScenario, NarrowedFormatAndSpaceListsAreAllTheRuntimeGives) {
    // In nlohmann::json, nested braces become an object when each element is a pair that starts
    // with a string. {"local", "view"} holds plain strings instead of pairs and so stays a list.
    ScenarioClient sc(json{{"pacing", "fast"},
                           {"system",
                            {{"swapchain_formats", {VK_FORMAT_A8B8G8R8_SRGB_PACK32, VK_FORMAT_B8G8R8A8_SRGB}},
                             {"reference_spaces", {"local", "view"}}}}});
    Client& c = sc.client;
    ASSERT_EQ(c.createInstance(), XR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(c.getSystem());
    ASSERT_NO_FATAL_FAILURE(c.createVulkan());
    ASSERT_EQ(c.createSession(), XR_SUCCESS);
    uint32_t n = 0;
    // Room for eight where two are expected, so that surplus formats would be counted and shown
    // instead of failing the call for lack of space.
    int64_t formats[8] = {};
    ASSERT_EQ(xrEnumerateSwapchainFormats(c.session, 8, &n, formats), XR_SUCCESS);
    // Comparing whole vectors checks the count, the values and the order together. The order is
    // that of the scenario, which matters because OpenXR lists formats from the most to the least
    // preferred.
    EXPECT_EQ(std::vector<int64_t>(formats, formats + n),
              (std::vector<int64_t>{VK_FORMAT_A8B8G8R8_SRGB_PACK32, VK_FORMAT_B8G8R8A8_SRGB}));
    XrReferenceSpaceType spaces[4] = {};
    ASSERT_EQ(xrEnumerateReferenceSpaces(c.session, 4, &n, spaces), XR_SUCCESS);
    // The spaces too come back in the scenario's order, local before view.
    EXPECT_EQ(std::vector<XrReferenceSpaceType>(spaces, spaces + n),
              (std::vector<XrReferenceSpaceType>{XR_REFERENCE_SPACE_TYPE_LOCAL, XR_REFERENCE_SPACE_TYPE_VIEW}));

    struct FormatCase {
        int64_t format;
        XrResult result;
    };
    // The first two formats are left out of the scenario and must be refused at creation; the last
    // two are listed and must work.
    for (const FormatCase& f :
         {FormatCase{VK_FORMAT_R8G8B8A8_SRGB, XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED},
          FormatCase{VK_FORMAT_D32_SFLOAT, XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED},
          FormatCase{VK_FORMAT_A8B8G8R8_SRGB_PACK32, XR_SUCCESS}, FormatCase{VK_FORMAT_B8G8R8A8_SRGB, XR_SUCCESS}}) {
        XrSwapchainCreateInfo ci{XR_TYPE_SWAPCHAIN_CREATE_INFO};
        ci.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
        ci.format = f.format;
        ci.sampleCount = 1;
        ci.width = ci.height = 64;
        // OpenXR wants at least 1 for each of these counts; the zeros from the initialiser would
        // make the request invalid whatever its format.
        ci.faceCount = ci.arraySize = ci.mipCount = 1;
        XrSwapchain swapchain = XR_NULL_HANDLE;
        EXPECT_EQ(resultName(xrCreateSwapchain(c.session, &ci, &swapchain)), resultName(f.result)) << f.format;
        // Starts as XR_NULL_HANDLE, so this destroys whatever was created, including a swapchain
        // that came from a format expected to be refused.
        if (swapchain != XR_NULL_HANDLE) {
            EXPECT_EQ(xrDestroySwapchain(swapchain), XR_SUCCESS);
        }
    }

    // Two results per space, because creating a space and asking for its bounds can end
    // differently: a supported space may still have no bounds.
    struct SpaceCase {
        XrReferenceSpaceType type;
        XrResult create, bounds;
    };
    // The unlisted stage is unsupported in both calls. Local and view can be created but have no
    // bounds rectangle, which OpenXR reports as XR_SPACE_BOUNDS_UNAVAILABLE, a success code and
    // not an error.
    for (const SpaceCase& t : {SpaceCase{XR_REFERENCE_SPACE_TYPE_STAGE, XR_ERROR_REFERENCE_SPACE_UNSUPPORTED,
                                         XR_ERROR_REFERENCE_SPACE_UNSUPPORTED},
                               SpaceCase{XR_REFERENCE_SPACE_TYPE_LOCAL, XR_SUCCESS, XR_SPACE_BOUNDS_UNAVAILABLE},
                               SpaceCase{XR_REFERENCE_SPACE_TYPE_VIEW, XR_SUCCESS, XR_SPACE_BOUNDS_UNAVAILABLE}}) {
        XrReferenceSpaceCreateInfo ci{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
        ci.referenceSpaceType = t.type;
        // The initialiser leaves the quaternion at 0, 0, 0, 0, which is no rotation at all; w = 1
        // makes it the identity, as OpenXR demands a unit quaternion.
        ci.poseInReferenceSpace.orientation.w = 1;
        XrSpace space = XR_NULL_HANDLE;
        EXPECT_EQ(resultName(xrCreateReferenceSpace(c.session, &ci, &space)), resultName(t.create)) << t.type;
        XrExtent2Df bounds{};
        EXPECT_EQ(resultName(xrGetReferenceSpaceBoundsRect(c.session, t.type, &bounds)), resultName(t.bounds))
            << t.type;
        if (space != XR_NULL_HANDLE) {
            EXPECT_EQ(xrDestroySpace(space), XR_SUCCESS);
        }
    }
}

// The built-in scenario: real-time at 90 Hz, a standing user, still
// controllers with jitter, A at 2 s, and the right controller 5 cm away later.
TEST(SimxrScenario, BuiltInDemonstration) {
    // No scenario is named here, unlike in the tests above, and that is what selects the
    // demonstration.
    Client c({.xrValidation = false, .vkValidation = false});
    ASSERT_NO_FATAL_FAILURE(c.startAll());
    uint32_t n = 0;
    XrViewConfigurationView v[2] = {{XR_TYPE_VIEW_CONFIGURATION_VIEW}, {XR_TYPE_VIEW_CONFIGURATION_VIEW}};
    ASSERT_EQ(
        xrEnumerateViewConfigurationViews(c.instance, c.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 2, &n, v),
        XR_SUCCESS);
    EXPECT_EQ(v[0].recommendedImageRectWidth, 1024u);
    int frame = 0;
    // Both start as the opposite of what is expected, so the checks after the loop fail if frames
    // 179 and 180 were never read.
    bool pressed179 = true, pressed180 = false;
    // The limits start on the wrong sides of each other, beyond the x of about 0.2 m, so that the
    // first reading replaces both.
    float x0 = 0, xMin = 1, xMax = -1;
    XrTime t180 = 0;
    // Frames may be waited for only while the session runs, so the loop must not start earlier.
    ASSERT_TRUE(c.pollUntilRunning()) << "the session never began";
    while (frame <= 180) {
        // Events are taken in every frame because a state change can stop the session; running is
        // then checked before the next wait, which would otherwise fail with a less telling error.
        c.pumpEvents();
        ASSERT_TRUE(c.running) << "the session stopped at frame " << frame;
        XrFrameState fs{XR_TYPE_FRAME_STATE};
        ASSERT_EQ(xrWaitFrame(c.session, nullptr, &fs), XR_SUCCESS);
        // 1000000000 / 90 = 11111111.1 ns, cut to a whole number.
        EXPECT_EQ(fs.predictedDisplayPeriod, 11111111);
        ASSERT_EQ(xrBeginFrame(c.session, nullptr), XR_SUCCESS);
        // Hands are read from frame 1 on, so x0 and the spread of x leave frame 0 out.
        if (frame >= 1) {
            Client::Hands h = c.readHands(fs.predictedDisplayTime);
            float x = h.location[1].pose.position.x;
            if (frame == 1) x0 = x;
            xMin = std::min(xMin, x);
            xMax = std::max(xMax, x);
            if (frame == 179) pressed179 = h.a.currentState;
            if (frame == 180) {
                // 2 s at 90 Hz is frame 180. Requiring changedSinceLastSync as well as the pressed
                // state pins the press to this very frame, and not to an earlier one still being
                // held.
                pressed180 = h.a.currentState && h.a.changedSinceLastSync;
                // Kept as the reference from which the later move is reached by counting display
                // periods.
                t180 = fs.predictedDisplayTime;
            }
            // Within 1 mm of 1.1 m in every frame read: the jitter must stay small in height too.
            EXPECT_NEAR(h.location[1].pose.position.y, 1.1f, 0.001f);
        }
        // No layers are set, so the frame is submitted empty. It still has to be ended with its
        // own display time, as each xrBeginFrame needs its xrEndFrame before the loop goes on.
        XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
        ei.displayTime = fs.predictedDisplayTime;
        ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        ASSERT_EQ(xrEndFrame(c.session, &ei), XR_SUCCESS);
        ++frame;
    }
    EXPECT_FALSE(pressed179);
    EXPECT_TRUE(pressed180);
    // The spread of x over the frames read must lie between 0.1 mm and 1 mm: below that the hand
    // would be frozen, above it no longer still.
    EXPECT_GT(xMax - xMin, 0.0001f);  // jitter
    EXPECT_LT(xMax - xMin, 0.001f);   // a little
    // Poses are a function of time: the later move can be located ahead.
    XrSpaceLocation before{XR_TYPE_SPACE_LOCATION}, after{XR_TYPE_SPACE_LOCATION};
    // 1230 - 180 = 1050 periods of 11111111 ns lie about 11.67 s ahead of the last frame. The
    // factor is an XrTime because the product, 11666666550, does not fit in 32 bits.
    ASSERT_EQ(xrLocateSpace(c.handSpace[1], c.stage, t180 + (1230 - 180) * XrTime{11111111}, &before), XR_SUCCESS);
    ASSERT_EQ(xrLocateSpace(c.handSpace[1], c.stage, t180 + (1231 - 180) * XrTime{11111111}, &after), XR_SUCCESS);
    EXPECT_NEAR(before.pose.position.z, -0.35f, 0.001f);
    // One period later z has gone from -0.35 to -0.40, the whole 5 cm: the move is a jump between
    // frames 1230 and 1231, not a glide.
    EXPECT_NEAR(after.pose.position.z, -0.40f, 0.001f);
    // x0 is a single reading from frame 1, so the margin of 1 mm has to take in its jitter.
    EXPECT_NEAR(x0, 0.2f, 0.001f);
}

}  // namespace
}  // namespace simxr_test
