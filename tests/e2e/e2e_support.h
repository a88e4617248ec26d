// What the end-to-end tests share: the program and runtime under test, the
// checks every run must pass, and reading colours and console lines.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/session_run.h"

namespace qmx_e2e {

using nlohmann::json;

constexpr const char* kAButton = "/user/hand/right/input/a/click";

// What the program prints of simxr's runtime and system, up to the Vulkan
// version range.
extern const std::string kSimxrStart;
// The two eyes' views as the program prints them, at the recommended size.
std::string viewsText(int width = 128, int height = 128);
// The line of a session state change, e.g. state("[5] Focused").
std::string state(const char* label);

qmx_test::ProgramUnderTest program();

// Runs the program on `options` in a directory of its own.
qmx_test::SessionRun run(const qmx_test::SessionRunOptions& options, qmx_test::TempDir& dir);

// Every run: the awaited texts came, the program shut down with 0 on
// SIGINT, both layers were loaded and said nothing, and every fault the
// scenario planted fired but the `unfired` ones, which name calls the
// program must not reach ("faults[0]").
void expectCleanRun(const qmx_test::SessionRun& run, const std::vector<std::string>& unfired = {});

// The console from "\nOpenXR API ver: " on, as the program's main thread
// wrote it, closed by a line end at exit: the audio thread's lines (its
// device cannot open in these runs) may fall between any two messages, whole,
// and are left out of the comparison.
::testing::AssertionResult consoleIs(const std::string& console, const std::string& expected);

// The console of a run as consoleIs sees it: from "\nOpenXR API ver: " on,
// without the audio thread's lines and the closing line end; what another
// run's console is expected to be.
std::string mainThreadConsole(const std::string& console);

// The audio thread's lines on the console, in order.
std::vector<std::string> audioLines(const std::string& console);

// The number as the program's console writes it.
std::string number(double value);

enum class Colour { none, grey, black, blue, red, green, other };
const char* colourName(Colour colour);
// How the image holds the colours: sRGB-encoded (the sRGB formats), or as
// they are (UNORM formats, which OpenXR reads as linear).
enum class Stored { srgb, linear };
// Probe `probe` of both eyes in a frame of the log; `none` for a frame
// without a layer, `other` when the eyes disagree.
Colour probeColour(const json& frame, size_t probe = 0, Stored stored = Stored::srgb);
// Probe `probe` of one eye ("left" or "right").
Colour eyeColour(const json& frame, const char* eye, size_t probe, Stored stored = Stored::srgb);

// "[n] Label" of every session state change on the console, in order.
std::vector<std::string> stateChanges(const std::string& console);
size_t countOf(const std::string& text, const std::string& part);

}  // namespace qmx_e2e
