#include "tests/e2e/e2e_support.h"

#include <cmath>
#include <cstdlib>

#include "core/console.h"

namespace qmx_e2e {

namespace {

// The room's colours as stored in the sRGB image: 0.1 encodes to 89.
struct StoredColour {
    Colour colour;
    int r, g, b;
};
constexpr StoredColour kColours[] = {
    {Colour::grey, 89, 89, 89}, {Colour::black, 0, 0, 0},   {Colour::blue, 0, 0, 255},
    {Colour::red, 255, 0, 0},   {Colour::green, 0, 255, 0},
};

Colour classify(const json& rgba) {
    if (!rgba.is_array() || rgba.size() != 4) return Colour::other;
    for (const StoredColour& c : kColours) {
        if (std::abs(rgba[0].get<int>() - c.r) <= 1 && std::abs(rgba[1].get<int>() - c.g) <= 1 &&
            std::abs(rgba[2].get<int>() - c.b) <= 1) {
            return c.colour;
        }
    }
    return Colour::other;
}

// Whether `segment` is one line the audio thread writes when its device
// cannot open.
bool isAudioLine(const std::string& segment) {
    if (segment.size() < 2 || segment[0] != '\n' || segment.find('\n', 1) != std::string::npos) return false;
    for (const char* start : {"\nGetDefaultAudioEndpoint", "\nALSA", "\nsnd_", "\nAudio", "\nDefault Audio"}) {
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

void expectCleanRun(const qmx_test::SessionRun& run) {
    EXPECT_TRUE(run.reached) << run.why << "\nconsole:\n" << run.console << "\nstandard error:\n" << run.errors;
    EXPECT_EQ(run.exitCode, 0) << "SIGINT leads through the orderly shutdown\nconsole:\n"
                               << run.console << "\nstandard error:\n"
                               << run.errors;
    EXPECT_TRUE(run.xrLayerLoaded) << "the OpenXR core validation layer did not load:\n" << run.errors;
    EXPECT_TRUE(run.vkLayerLoaded) << "the Vulkan validation layer did not start (no log file)";
    EXPECT_EQ(run.xrMessages, "") << "OpenXR core validation layer";
    EXPECT_EQ(run.vkMessages, "") << "Vulkan validation layer";
    // A fault the scenario planted that the program never met proves nothing.
    EXPECT_EQ(countOf(run.errors, ": never fired: "), 0u) << "standard error:\n" << run.errors;
    for (const std::string& leak : run.leaks) ADD_FAILURE() << "the sanitizer found in the program or simxr:\n" << leak;
}

::testing::AssertionResult consoleIs(const std::string& whole, const std::string& expected) {
    // What comes before the OpenXR part is the start-up window's and the
    // renderer's (and may hold the audio line).
    const size_t from = whole.find("\nOpenXR API ver: ");
    const std::string console = from == std::string::npos ? whole : whole.substr(from);
    if (console == expected) return ::testing::AssertionSuccess();
    if (console.size() > expected.size()) {
        const size_t extra = console.size() - expected.size();
        for (size_t at = 0; at <= expected.size(); ++at) {
            if (console.compare(0, at, expected, 0, at) == 0 &&
                console.compare(at + extra, std::string::npos, expected, at, std::string::npos) == 0 &&
                isAudioLine(console.substr(at, extra))) {
                return ::testing::AssertionSuccess();
            }
        }
    }
    size_t same = 0;
    while (same < console.size() && same < expected.size() && console[same] == expected[same]) ++same;
    return ::testing::AssertionFailure() << "the console is not the expected text with one audio line in it; they part "
                                         << "at character " << same << "\n--- console:\n"
                                         << console << "\n--- expected:\n"
                                         << expected;
}

std::string mainThreadConsole(const std::string& whole) {
    const size_t from = whole.find("\nOpenXR API ver: ");
    std::string console = from == std::string::npos ? whole : whole.substr(from);
    for (size_t at = console.find('\n'); at != std::string::npos; at = console.find('\n', at + 1)) {
        const size_t end = console.find('\n', at + 1);
        const std::string segment = console.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (isAudioLine(segment)) return console.erase(at, segment.size());
    }
    return console;
}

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
    return "?";
}

Colour probeColour(const json& frame, size_t probe) {
    const json& probes = frame.value("probes", json());
    if (!probes.is_object()) return Colour::none;
    const Colour left = classify(probes["left"].at(probe));
    const Colour right = classify(probes["right"].at(probe));
    return left == right ? left : Colour::other;
}

Colour eyeColour(const json& frame, const char* eye, size_t probe) {
    const json& probes = frame.value("probes", json());
    if (!probes.is_object()) return Colour::none;
    return classify(probes[eye].at(probe));
}

std::vector<std::string> stateChanges(const std::string& console) {
    static const std::string kMark = "\nOpenXR Session State Change: ";
    std::vector<std::string> labels;
    for (size_t at = console.find(kMark); at != std::string::npos; at = console.find(kMark, at + 1)) {
        const size_t start = at + kMark.size();
        const size_t end = console.find('\n', start);
        labels.push_back(console.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return labels;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace qmx_e2e
