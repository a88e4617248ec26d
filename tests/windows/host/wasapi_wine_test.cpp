// The Windows program's audio under Wine: WASAPI through Wine's PulseAudio
// driver into a null sink of the test's own server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "tests/support/pulse_server.h"
#include "tests/windows/host/wine_program.h"

namespace {

using namespace std::chrono;

// True when every recorded sample is below the silence threshold.
bool silent(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float s) { return std::fabs(s) < 1e-4f; });
}

// Without a headset nobody presses the button: the device opens and stays
// silent.
TEST(WasapiUnderWine, ReportsTheDeviceAndItsMixFormatPlaysNothingUnaskedAndShutsDownOnCtrlC) {
    qmx_test::PulseServer server;
    ASSERT_TRUE(server.start()) << "the test's PulseAudio server did not start; see " << server.dir << "/pulse.log";
    qmx_test::Recorder recorder;
    ASSERT_TRUE(recorder.start(server)) << "parec recorded nothing";
    WineProgram program = startWineProgram({windowsProgram()});
    ASSERT_GT(program.pid, 0);
    // Wine takes a few seconds to start; the format line ends the audio set-up.
    const std::string output = program.readUntil(" Hz", seconds(60));
    std::this_thread::sleep_for(milliseconds(500));  // the stream runs
    EXPECT_EQ(program.interruptAndWait(seconds(60)), 0) << output;
    recorder.finish();
    EXPECT_GT(recorder.frames(), size_t(qmx_test::kRecordingRate / 2)) << "the recording is too short to tell";
    EXPECT_TRUE(silent(recorder.samples)) << "sound without a request";
    EXPECT_NE(output.find("\nDefault Audio Output Device: "), std::string::npos) << output;
    EXPECT_EQ(output.find("\nDefault Audio Output Device: \n"), std::string::npos) << "no device name: " << output;
    EXPECT_NE(output.find("\nCurrent Audio Format: 2 ch, 32 bit, 48000 Hz"), std::string::npos) << output;
    EXPECT_EQ(output.find("\nGetDefaultAudioEndpoint"), std::string::npos) << output;
    EXPECT_EQ(output.find("\ninitClientShared"), std::string::npos) << output;
}

}  // namespace
