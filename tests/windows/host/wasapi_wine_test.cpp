// The Windows program's audio under Wine: WASAPI through Wine's PulseAudio
// driver into a null sink of the test's own server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/program_run.h"
#include "tests/support/pulse_server.h"
#include "tests/support/session_run.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The Windows program under test: QMX_WINDOWS_BUILD/quandelmoritex.exe.
std::string windowsProgram() { return environment("QMX_WINDOWS_BUILD") + "/quandelmoritex.exe"; }

// True when every recorded sample is below the silence threshold.
bool silent(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float s) { return std::fabs(s) < 1e-4f; });
}

// The Windows program's sound reaches a PulseAudio server of the test's own,
// whose null sink is recorded from the start.
class WasapiUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << "the test's PulseAudio server did not start; see " << server.dir << "/pulse.log";
        ASSERT_TRUE(recorder.start(server)) << "parec recorded nothing";
    }

    qmx_test::PulseServer server;
    qmx_test::Recorder recorder;
};

// Without a headset nobody presses the button: the device opens and stays
// silent.
TEST_F(WasapiUnderWine, ReportsTheDeviceAndItsMixFormatPlaysNothingUnaskedAndShutsDownOnCtrlC) {
    qmx_test::TempDir dir;
    qmx_test::RunningProgram program =
        qmx_test::startProgram({.command = {"bash", environment("QMX_WINE_PROGRAM"), windowsProgram()},
                                .console = dir.file("console.txt"),
                                .errors = dir.file("errors.txt")});
    // Wine takes a few seconds to start; the format line ends the audio set-up.
    std::string why;
    const bool reached = qmx_test::waitForConsole(program, " Hz", 0, seconds(60), &why);
    std::this_thread::sleep_for(milliseconds(500));  // the stream runs
    // Ctrl+C: the harness passes SIGINT on as the console's control event.
    const int exitCode = qmx_test::stopProgram(program, SIGINT, seconds(60));
    recorder.finish();
    const std::string output = qmx_test::readText(dir.file("console.txt"));
    const std::string errors = qmx_test::readText(dir.file("errors.txt"));
    EXPECT_TRUE(reached) << why << "\n" << output << "\n" << errors;
    EXPECT_EQ(exitCode, 0) << output << "\n" << errors;
    EXPECT_GT(recorder.frames(), size_t(qmx_test::kRecordingRate / 2)) << "the recording is too short to tell";
    EXPECT_TRUE(silent(recorder.samples)) << "sound without a request";
    EXPECT_NE(output.find("\nDefault Audio Output Device: "), std::string::npos) << output;
    EXPECT_EQ(output.find("\nDefault Audio Output Device: \n"), std::string::npos) << "no device name: " << output;
    EXPECT_NE(output.find("\nCurrent Audio Format: 2 ch, 32 bit, 48000 Hz"), std::string::npos) << output;
    EXPECT_EQ(output.find("\nGetDefaultAudioEndpoint"), std::string::npos) << output;
    EXPECT_EQ(output.find("\ninitClientShared"), std::string::npos) << output;
}

// The cue's energy as the program's sound file holds it (16-bit stereo at
// 44100 Hz): the sum of its squared samples as floats of -1 to 1, scaled to
// the recording's rate. Silence the device inserts when its buffer runs dry
// on a loaded machine adds nothing to it, so it is compared whole.
double cueEnergyAtRecordingRate() {
    std::ifstream file(std::string(QMX_SOURCE_DIR) + "/assets/start_cue.wav", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            double sum = 0;
            const size_t count = std::min<size_t>(size, bytes.size() - at - 8) / 2;
            for (size_t i = 0; i < count; ++i) {
                int16_t sample = 0;
                std::memcpy(&sample, bytes.data() + at + 8 + 2 * i, 2);
                sum += double(sample) * sample / (32768.0 * 32768.0);
            }
            return sum * qmx_test::kRecordingRate / 44100.0;
        }
        at += 8 + size + (size & 1);
    }
    return 0.0;
}

// A scripted press in a session on the Windows simxr starts the cue, which
// WASAPI plays through Wine into the null sink. The session ends soon after
// the press; the cue plays on while the program idles, and the program is
// stopped idling, as in the other runs.
TEST_F(WasapiUnderWine, PlaysTheStartCueAtThePress) {
    qmx_test::TempDir dir;
    const char* a = "/user/hand/right/input/a/click";
    const nlohmann::json scenario = qmx_test::fastScenario(
        {{"events", {{{"frame", 30}, {"press", a}}, {{"frame", 40}, {"release", a}}}}, {"stop_after_frames", 60}});
    const qmx_test::SessionRun run =
        qmx_test::runSession(qmx_test::programUnderTest(windowsProgram(), "", ""),
                             {.scenario = scenario,
                              .until = {"\nPlace the controllers on a static surface.", "[8] Exiting"},
                              .settle = seconds(4),
                              .validation = false},
                             dir);
    recorder.finish();
    ASSERT_TRUE(run.reached) << run.why << "\n" << run.console << "\n" << run.errors;
    EXPECT_EQ(run.exitCode, 0) << run.console << "\n" << run.errors;
    EXPECT_NE(run.console.find("\nCurrent Audio Format: 2 ch, 32 bit, 48000 Hz"), std::string::npos) << run.console;

    const std::vector<float>& s = recorder.samples;
    size_t first = SIZE_MAX, last = 0;
    double energy = 0;
    for (size_t f = 0; f < s.size() / 2; ++f) {
        energy += double(s[2 * f]) * s[2 * f] + double(s[2 * f + 1]) * s[2 * f + 1];
        if (std::fabs(s[2 * f]) > 1e-4f || std::fabs(s[2 * f + 1]) > 1e-4f) {
            if (first == SIZE_MAX) first = f;
            last = f;
        }
    }
    ASSERT_NE(first, SIZE_MAX) << "the recording is silent";
    const double span = double(last - first + 1) / qmx_test::kRecordingRate;
    const double expected = cueEnergyAtRecordingRate();
    std::fprintf(stderr, "the cue under Wine: heard over %.3f s, energy %.2f (the file's %.2f)\n", span, energy,
                 expected);
    // All of the 3 s cue once (its soft ends lie below the threshold): not
    // cut short, not twice.
    EXPECT_GT(span, 2.7);
    EXPECT_NEAR(energy / expected, 1.0, 0.05);
}

}  // namespace
