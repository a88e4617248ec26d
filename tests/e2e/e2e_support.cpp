/*
 * Supplies what the end-to-end tests compare a run against, and the readers that turn its console
 * and frame log into comparable values. Expected consoles are built by joining pieces that each
 * begin with a line feed and have none at the end, so the order of joining is the order of
 * printing. The actual console is cut into pieces of the same shape, stripped of the audio
 * thread's lines and joined again before the comparison. Probed pixels go through one colour
 * table, so tests compare names instead of channel values. Nothing here keeps state between calls.
 */
#include "tests/e2e/e2e_support.h"

#include <cmath>
#include <cstdlib>

#include "core/console.h"

namespace qmx_e2e {

const std::string kSimxrStart =
    "\nOpenXR API ver: 1.0.25"
    "\nRuntime: simxr, ver: 0.1.0"
    "\nSystem: simxr simulated headset"
    "\nSwapchain: 4096x4096, max layers: 16"
    "\nTracking: Orientation 1, Position 1"
    "\nVulkan API Min/Max: 1.0.0/1.3.0";

// Both eyes get the same recommended size; the maximum stays 4096x4096, the swapchain limit in
// kSimxrStart.
std::string viewsText(int width, int height) {
    std::string text;
    for (int j = 0; j < 2; ++j) {
        text += "\nConfig Views " + std::to_string(j) + "\nResolution,   rec/max: " + std::to_string(width) + "x" +
                std::to_string(height) + " / 4096x4096\nSample Count, rec/max: 1/4";
    }
    return text;
}

std::string state(const char* label) { return std::string("\nOpenXR Session State Change: ") + label; }

namespace {

// The room's colours as stored: 0.1 encodes to 89 in an sRGB image and is
// 26 in a UNORM one; 0 and 1 are the same in both.
struct StoredColour {
    Colour colour;
    int r, g, b;     // sRGB-encoded
    int lr, lg, lb;  // linear
};
// Searched from the top with a tolerance of 1 per channel. The entries lie much further apart than
// that within either encoding, so their order does not affect the result.
constexpr StoredColour kColours[] = {
    {Colour::grey, 89, 89, 89, 26, 26, 26}, {Colour::black, 0, 0, 0, 0, 0, 0},     {Colour::blue, 0, 0, 255, 0, 0, 255},
    {Colour::red, 255, 0, 0, 255, 0, 0},    {Colour::green, 0, 255, 0, 0, 255, 0},
};

// Alpha must be present but is not compared. With Stored::srgb, {90, 88, 89, 255} is grey; with
// Stored::linear the same pixel is `other`, since grey then has to lie within 25 to 27.
Colour classify(const json& rgba, Stored stored) {
    if (!rgba.is_array() || rgba.size() != 4) return Colour::other;
    for (const StoredColour& c : kColours) {
        const bool linear = stored == Stored::linear;
        const int r = linear ? c.lr : c.r, g = linear ? c.lg : c.g, b = linear ? c.lb : c.b;
        if (std::abs(rgba[0].get<int>() - r) <= 1 && std::abs(rgba[1].get<int>() - g) <= 1 &&
            std::abs(rgba[2].get<int>() - b) <= 1) {
            return c.colour;
        }
    }
    return Colour::other;
}

// Whether `segment` is one line the audio thread writes when its device
// cannot open.
bool isAudioLine(const std::string& segment) {
    // A second line feed disqualifies the segment, so a main-thread message joined to an audio
    // line is kept and shows up in the comparison.
    if (segment.size() < 2 || segment[0] != '\n' || segment.find('\n', 1) != std::string::npos) return false;
    for (const char* start : {"\nGetDefaultAudioEndpoint", "\nALSA", "\nsnd_", "\nAudio", "\nDefault Audio",
                              "\nThe test runs without its sound cue."}) {
        if (segment.rfind(start, 0) == 0) return true;
    }
    return false;
}

}  // namespace

qmx_test::ProgramUnderTest program() {
    return qmx_test::programUnderTest(QMX_PROGRAM, SIMXR_MANIFEST, QMX_KEEP_LOADED);
}

qmx_test::SessionRun run(const qmx_test::SessionRunOptions& options, qmx_test::TempDir& dir) {
    return qmx_test::runSession(program(), options, dir);
}

// The checks are EXPECTs, so one failing run reports everything wrong with it, and the calling
// test goes on afterwards.
void expectCleanRun(const qmx_test::SessionRun& run, const std::vector<std::string>& unfired) {
    EXPECT_TRUE(run.reached) << run.why << "\nconsole:\n" << run.console << "\nstandard error:\n" << run.errors;
    EXPECT_EQ(run.exitCode, 0) << "SIGINT leads through the orderly shutdown\nconsole:\n"
                               << run.console << "\nstandard error:\n"
                               << run.errors;
    EXPECT_TRUE(run.xrLayerLoaded) << "the OpenXR core validation layer did not load:\n" << run.errors;
    EXPECT_TRUE(run.vkLayerLoaded) << "the Vulkan validation layer did not start (no log file)";
    EXPECT_EQ(run.xrMessages, "") << "OpenXR core validation layer";
    EXPECT_EQ(run.vkMessages, "") << "Vulkan validation layer";
    // A fault the scenario planted that the program never met proves nothing.
    EXPECT_EQ(countOf(run.errors, ": never fired: "), unfired.size()) << "standard error:\n" << run.errors;
    for (const std::string& fault : unfired) {
        EXPECT_EQ(countOf(run.errors, ": " + fault + ": never fired: "), 1u)
            << fault << " names a call the program must not have reached; standard error:\n"
            << run.errors;
    }
    for (const std::string& leak : run.leaks) ADD_FAILURE() << "the sanitizer found in the program or simxr:\n" << leak;
}

namespace {

// The console's lines, each with the line end that starts it.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t next = text.find('\n', at + 1);
        lines.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next == std::string::npos ? text.size() : next;
    }
    return lines;
}

}  // namespace

::testing::AssertionResult consoleIs(const std::string& whole, const std::string& expected) {
    // Checked on the raw text, because mainThreadConsole drops the closing line end and its
    // absence could not be seen afterwards.
    if (whole.empty() || whole.back() != '\n') {
        return ::testing::AssertionFailure() << "the last line has no line end:\n" << whole;
    }
    // What comes before the OpenXR part is the start-up window's and the
    // renderer's (and may hold the audio lines).
    const std::string console = mainThreadConsole(whole);
    if (console == expected) return ::testing::AssertionSuccess();
    // Length of the common beginning; when one text is the start of the other, this is the shorter
    // one's length.
    size_t same = 0;
    while (same < console.size() && same < expected.size() && console[same] == expected[same]) ++same;
    return ::testing::AssertionFailure() << "the console (without the audio thread's whole lines) is not the "
                                         << "expected text; they part at character " << same << "\n--- console:\n"
                                         << console << "\n--- expected:\n"
                                         << expected;
}

std::string mainThreadConsole(const std::string& whole) {
    // What consoleIs compares: from the OpenXR part on, without the closing
    // line end and the audio thread's lines.
    const size_t from = whole.find("\nOpenXR API ver: ");
    // Without the OpenXR marker the whole text is kept, so a run that ended early still shows its
    // output in the failure message.
    std::string part = whole.substr(from == std::string::npos ? 0 : from);
    // Only one line end goes; left in, it would become a piece of its own, "\n", and the result
    // would differ from an expected text that ends without one.
    if (!part.empty() && part.back() == '\n') part.pop_back();
    std::string console;
    for (const std::string& line : linesOf(part)) {
        if (!isAudioLine(line)) console += line;
    }
    return console;
}

// Searches the text as given, without cutting off the start-up part as mainThreadConsole does.
std::vector<std::string> audioLines(const std::string& console) {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(console)) {
        if (isAudioLine(line)) lines.push_back(line);
    }
    return lines;
}

// Goes through formatNumber instead of std::to_string, so expected texts follow that function's
// format. The buffer has to hold terminated text, as the return builds the string from it.
std::string number(double value) {
    char text[kNumberTextBytes];
    formatNumber(value, text);
    return text;
}

const char* colourName(Colour colour) {
    switch (colour) {
        case Colour::none:
            return "none";
        case Colour::grey:
            return "grey";
        case Colour::black:
            return "black";
        case Colour::blue:
            return "blue";
        case Colour::red:
            return "red";
        case Colour::green:
            return "green";
        case Colour::other:
            return "other";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new colour is not handled above.
    return "?";
}

Colour probeColour(const json& frame, size_t probe, Stored stored) {
    const json& probes = frame.value("probes", json());
    // A frame lacking probes yields the null default, which is not an object. When there are
    // probes, both eyes must be present, and `at` throws for an index past the end.
    if (!probes.is_object()) return Colour::none;
    const Colour left = classify(probes["left"].at(probe), stored);
    const Colour right = classify(probes["right"].at(probe), stored);
    // Grey on the left with black on the right gives `other`, so an expected named colour is met
    // only when both eyes show it.
    return left == right ? left : Colour::other;
}

// For tests that need to tell the eyes apart, where probeColour would merge a difference into
// `other`.
Colour eyeColour(const json& frame, const char* eye, size_t probe, Stored stored) {
    const json& probes = frame.value("probes", json());
    if (!probes.is_object()) return Colour::none;
    return classify(probes[eye].at(probe), stored);
}

std::vector<std::string> stateChanges(const std::string& console) {
    static const std::string kMark = "\nOpenXR Session State Change: ";
    std::vector<std::string> labels;
    for (size_t at = console.find(kMark); at != std::string::npos; at = console.find(kMark, at + 1)) {
        const size_t start = at + kMark.size();
        // The last label may run to the end of the text, since a console from mainThreadConsole
        // has no closing line end.
        const size_t end = console.find('\n', start);
        labels.push_back(console.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return labels;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    // Matches do not overlap: "aa" is counted twice in "aaaa". `part` must not be empty, as the
    // search moves on by its length.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace qmx_e2e
