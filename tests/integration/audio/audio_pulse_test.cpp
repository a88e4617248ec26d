// The audio engine on a real output device: ALSA's default PCM reaching a
// PulseAudio server that the test starts, whose null sink's monitor is
// recorded with parec.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "audio/audio_engine.h"
#include "core/memory.h"
#include "platform/platform.h"
#include "tests/support/process.h"
#include "tests/support/program_run.h"
#include "tests/support/pulse_server.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono;
using namespace qmx_test;

namespace {

constexpr uint32_t kRate = kRecordingRate;

bool sameFrame(const float* a, const float* b) { return a[0] == b[0] && a[1] == b[1]; }

bool closeFrame(const float* a, const float* b) {
    return std::fabs(a[0] - b[0]) < 1e-3f && std::fabs(a[1] - b[1]) < 1e-3f;
}

std::string frameText(const float* f) { return "(" + std::to_string(f[0]) + ", " + std::to_string(f[1]) + ")"; }

// Whether a recorded frame is the cue's: the float samples reach the null
// sink's monitor unchanged.
bool heardAs(const float* recorded, const float* cue) {
    return sameFrame(recorded, cue) || (!isSilent(recorded) && closeFrame(recorded, cue));
}

// How a recording compares with the bank's cue.
struct Hearing {
    size_t gaps = 0;          // silences the server played inside the cue
    size_t silentFrames = 0;  // their frames
    std::string fault;        // empty when all that was heard is the cue
};

// Whether the recording from frame i is the cue from frame j, up to the next
// silence and over 64 frames at most.
bool continues(const float* rec, size_t i, size_t recFrames, const float* cue, size_t j, size_t cueFrames) {
    size_t compared = 0;
    for (; compared < 64 && i < recFrames && j < cueFrames && !isSilent(rec + 2 * i); ++compared, ++i, ++j) {
        if (!sameFrame(rec + 2 * i, cue + 2 * j)) return false;
    }
    return compared > 0;
}

// For a fault's text: where in the cue the recording from frame i goes on
// instead of at the cue's frame j, the nearest such place first.
std::string whereItGoesOn(const float* rec, size_t i, size_t recFrames, const float* cue, size_t j, size_t cueFrames) {
    for (size_t d = 1; d < cueFrames; ++d) {
        if (j + d < cueFrames && continues(rec, i, recFrames, cue, j + d, cueFrames)) {
            return " (it goes on as the cue's frame " + std::to_string(j + d) + ": " + std::to_string(d) +
                   " frames skipped)";
        }
        if (d <= j && continues(rec, i, recFrames, cue, j - d, cueFrames)) {
            return " (it goes on as the cue's frame " + std::to_string(j - d) + ": " + std::to_string(d) +
                   " frames repeated)";
        }
    }
    return " (nowhere in the cue)";
}

// Walks the recording from its first sound along the cue from the cue's
// first sound. The test's server never rewrites what it has mixed (see
// PulseServer): where the engine's stream ran dry it played silence, and
// after it the stream went on at the frame where it had stopped. So the
// recording is the cue, frame for frame, with silence only between two of
// its frames; a frame left out, repeated or changed anywhere is a fault.
Hearing hear(const float* rec, size_t recFrames, const float* cue, size_t cueFrames) {
    Hearing h;
    size_t i = 0;
    size_t j = 0;
    while (i < recFrames && j < cueFrames) {
        if (heardAs(rec + 2 * i, cue + 2 * j)) {
            ++i;
            ++j;
            continue;
        }
        size_t silence = 0;
        while (i + silence < recFrames && isSilent(rec + 2 * (i + silence))) ++silence;
        if (i + silence == recFrames) break;
        const size_t at = i + silence;
        if (silence > 0 && heardAs(rec + 2 * at, cue + 2 * j)) {
            ++h.gaps;
            h.silentFrames += silence;
            i = at;
            continue;
        }
        h.fault = (silence > 0 ? "after " + std::to_string(silence) + " frames of silence, " : std::string()) +
                  "frame " + std::to_string(at) + " of the recording is " + frameText(rec + 2 * at) + ", frame " +
                  std::to_string(j) + " of the cue " + frameText(cue + 2 * j) +
                  whereItGoesOn(rec, at, recFrames, cue, j, cueFrames);
        return h;
    }
    for (; j < cueFrames; ++j) {
        if (!isSilent(cue + 2 * j)) {
            h.fault = "the recording ends at frame " + std::to_string(j) + " of the cue's " + std::to_string(cueFrames);
            return h;
        }
    }
    for (; i < recFrames; ++i) {
        if (!isSilent(rec + 2 * i)) {
            h.fault = "sound after the cue, at frame " + std::to_string(i) + " of the recording";
            return h;
        }
    }
    return h;
}

void writeFrames(const std::string& file, const float* frames, size_t count) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(frames), std::streamsize(count * 8));
}

// Keeps what was compared, for a look or a listen: the recording from its
// first sound and the cue from its first sound, so that their frames are
// numbered as in the fault's text, with the sound server's log.
std::string keepForInspection(const float* rec, size_t recFrames, const float* cue, size_t cueFrames,
                              const PulseServer& server) {
    TempDir kept;
    kept.keep();
    writeFrames(kept.file("heard.f32"), rec, recFrames);
    writeFrames(kept.file("cue.f32"), cue, cueFrames);
    std::error_code ignored;
    std::filesystem::copy_file(server.dir + "/pulse.log", kept.file("pulse.log"), ignored);
    return "heard.f32 and cue.f32 (raw float32le, 2 ch, " + std::to_string(kRate) + " Hz) and pulse.log are in " +
           kept.path;
}

std::atomic<bool> g_audioThreadKnown{false};
clockid_t g_audioThreadClock;
pid_t g_audioThreadId;

// How far the thread's wake-ups per second may be from its device's periods
// per second. Fewer is allowed further: a sound server on a loaded machine
// takes blocks seldom, and the thread then waits longer, as it should.
constexpr double kMoreWakeUpsFactor = 4.0;
constexpr double kFewerWakeUpsFactor = 10.0;

uint32_t audioThreadOfTheTest(void* parameter) {
    pthread_getcpuclockid(pthread_self(), &g_audioThreadClock);
    g_audioThreadId = gettid();
    g_audioThreadKnown = true;
    return audioThreadStart(parameter);
}

class AudioOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << "the PulseAudio server did not come up; see " << server.dir << "/pulse.log";
        engine = static_cast<AudioEngine*>(platformAllocate(sizeof(AudioEngine), false, &error));
        ASSERT_NE(engine, nullptr);
        g_app.audioEngine = engine;
    }

    // Starts the engine's thread as the program does and waits for its
    // first block to reach the device.
    void startEngine() {
        ASSERT_TRUE(platformStartThread(audioThreadOfTheTest, nullptr));
        const auto deadline = steady_clock::now() + seconds(10);
        while (!std::atomic_ref<bool>(engine->streamStarted).load() && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        ASSERT_TRUE(std::atomic_ref<bool>(engine->streamStarted).load()) << "the audio thread never started its stream";
    }

    PulseServer server;
    AudioEngine* engine = nullptr;
    uint32_t error = 0;
};

// What was heard is the bank's cue, sample for sample, whatever the load.
// Where the machine kept the engine from refilling the device in time, the
// sound server played silence: that silence is taken out, and the cue must
// go on after it at the frame where it stopped (see hear). Any other
// difference, a cue that stops short or a sound that was not asked for fails
// the test.
TEST_F(AudioOnPulse, PlaysTheStartCueOnRequestWithinFiftyMilliseconds) {
    Recorder recorder;
    ASSERT_TRUE(recorder.start(server));
    std::string output;
    {
        // The thread writes its set-up lines before it starts the stream.
        StdoutCapture console;
        startEngine();
        output = console.finish();
    }
    EXPECT_EQ(output.rfind("\nDefault Audio Output Device: ", 0), 0u) << output;
    EXPECT_NE(output.find("\nCurrent Audio Format: 2 ch, 32 bit, 48000 Hz"), std::string::npos) << output;
    const SoundSlot& cue = engine->bank.slots[kStartCueSlot];
    ASSERT_NE(cue.samples, nullptr);
    const size_t cueFrames = cue.sampleCount / 2;
    size_t leadingSilence = 0;
    while (leadingSilence < cueFrames && isSilent(cue.samples + 2 * leadingSilence)) ++leadingSilence;

    std::this_thread::sleep_for(milliseconds(500));
    const size_t beforeRequest = recorder.frames();
    const size_t soundBeforeRequest = recorder.soundFramesSoFar();
    const auto requested = steady_clock::now();
    playSound(1);
    // Until the cue has been heard and followed by half a second of silence
    // (longer than any within it): up to 20 s.
    const auto deadline = requested + seconds(20);
    while (!(recorder.soundFramesSoFar() > soundBeforeRequest && recorder.silenceSinceSound() > kRate / 2) &&
           steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    recorder.finish();

    EXPECT_EQ(soundBeforeRequest, 0u) << "sound before the request";
    const std::vector<float>& s = recorder.samples;
    const size_t frames = s.size() / 2;
    size_t first = beforeRequest;
    while (first < frames && isSilent(&s[2 * first])) ++first;
    ASSERT_LT(first, frames) << "nothing was heard in the " << (frames - beforeRequest) * 1000 / kRate
                             << " ms after the request";

    const float* heard = &s[2 * first];
    const float* cueSound = cue.samples + 2 * leadingSilence;
    const Hearing h = hear(heard, frames - first, cueSound, cueFrames - leadingSilence);
    const double latencyMs = duration<double, std::milli>(recorder.timeOf(first) - requested).count();
    std::fprintf(stderr,
                 "request to first sound: %.1f ms; inside the cue %zu silences of %zu frames in all (the stream ran "
                 "dry)\n",
                 latencyMs, h.gaps, h.silentFrames);
    // The message, and with it the kept files, only when it fails.
    EXPECT_EQ(h.fault, "") << "what was heard differs from the cue; "
                           << keepForInspection(heard, frames - first, cueSound, cueFrames - leadingSilence, server);
    EXPECT_LT(latencyMs, 50.0);
}

// What the thread's design controls, whatever the machine: it wakes once a
// device period or so (the wait, and the sound server's client lock taken
// around each call), and it gives the processor up by itself rather than
// being taken off it. A pass that spun on the device would wake hardly ever
// and be preempted all the while, or on an idle core hold it whole.
TEST_F(AudioOnPulse, SleepsBetweenPeriodsWhenIdle) {
    startEngine();
    ASSERT_TRUE(g_audioThreadKnown);
    ASSERT_GT(engine->periodFrames, 0u);
    std::this_thread::sleep_for(milliseconds(500));
    const ThreadSwitches before = threadSwitches(g_audioThreadId);
    const double cpuBefore = cpuSeconds(g_audioThreadClock);
    const auto t0 = steady_clock::now();
    std::this_thread::sleep_for(seconds(10));
    const ThreadSwitches after = threadSwitches(g_audioThreadId);
    const double cpu = cpuSeconds(g_audioThreadClock) - cpuBefore;
    const double wall = duration<double>(steady_clock::now() - t0).count();
    ASSERT_TRUE(before.read && after.read) << "no /proc/self/task/" << g_audioThreadId << "/status";

    const double periodsPerSecond = double(engine->mixFormat.sampleRate) / engine->periodFrames;
    const double wakeUps = double(after.voluntary - before.voluntary) / wall;
    const double preempted = double(after.nonvoluntary - before.nonvoluntary) / wall;
    std::fprintf(stderr,
                 "over %.1f s idle: %.0f wake-ups/s for a device period of %u frames (%.0f/s); preempted %.1f/s; "
                 "%.2f%% of one core\n",
                 wall, wakeUps, engine->periodFrames, periodsPerSecond, preempted, 100.0 * cpu / wall);
    EXPECT_GT(wakeUps, periodsPerSecond / kFewerWakeUpsFactor)
        << "the thread wakes far less often than once a period: it spins, or oversleeps";
    EXPECT_LT(wakeUps, periodsPerSecond * kMoreWakeUpsFactor)
        << "the thread wakes far more often than the device needs";
    EXPECT_LT(preempted, wakeUps / 2) << "the thread is taken off the processor more than it gives it up";
    EXPECT_LT(cpu / wall, 0.25) << "the thread holds the processor";
}

TEST_F(AudioOnPulse, ALostDeviceLeavesTheThreadAtRest) {
    startEngine();
    ASSERT_TRUE(g_audioThreadKnown);
    std::this_thread::sleep_for(milliseconds(300));
    server.stopServer();  // the sound server goes away under the running stream
    std::this_thread::sleep_for(milliseconds(500));
    const double before = cpuSeconds(g_audioThreadClock);
    std::this_thread::sleep_for(seconds(3));
    const double percent = 100.0 * (cpuSeconds(g_audioThreadClock) - before) / 3.0;
    std::fprintf(stderr, "audio thread CPU with its device gone: %.2f%% of one core\n", percent);
    EXPECT_LT(percent, 5.0);
}

TEST(AudioWithoutDevice, ReportsTheMissingDeviceAndEndsTheAudioWork) {
    PulseServer nobody;
    ASSERT_TRUE(nobody.start(false));
    uint32_t error = 0;
    AudioEngine* engine = static_cast<AudioEngine*>(platformAllocate(sizeof(AudioEngine), false, &error));
    ASSERT_NE(engine, nullptr);
    std::string output;
    {
        StdoutCapture console;
        audioThreadMain(engine);  // returns instead of looping
        output = console.finish();
    }
    // In ALSA's terms: the call that failed and alsa-lib's text for it; then
    // what that means for the test.
    EXPECT_EQ(output,
              "\nALSA snd_pcm_open \"default\" failed: Connection refused\nThe test runs without its sound cue.");
    EXPECT_EQ(engine->device, nullptr);
}

// alsa-lib keeps the configuration it read first (it looks again only
// at alsa.conf itself), so the next open is made to read it anew.
void writeAlsaConfig(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    snd_config_update_free_global();
}

// A device that opens but refuses the stream is reported by the call that
// refused it, and leaves nothing taken: once the device is fit, it opens,
// however many opens failed before.
TEST_F(AudioOnPulse, AFailedOpenKeepsNothingAndSaysWhatFailed) {
    const std::string asoundrc = server.dir + "/home/.asoundrc";
    std::ifstream original(asoundrc);
    const std::string pulseDefault((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
    // A device that takes only mu-law samples. While it can reach a sound
    // server, ALSA's own configuration would make the default that server.
    writeAlsaConfig(asoundrc, "pcm.!default { type mulaw slave { pcm null format S16_LE } }\n");
    setenv("PULSE_SERVER", "unix:/nonexistent", 1);

    std::string output;
    {
        StdoutCapture console;
        audioThreadMain(engine);  // returns instead of looping
        output = console.finish();
    }
    EXPECT_EQ(output.rfind("\nDefault Audio Output Device: ", 0), 0u) << output;
    EXPECT_NE(output.find("\nALSA snd_pcm_hw_params_set_format (FLOAT_LE, S32_LE, S16_LE) failed: Invalid argument"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("\nThe test runs without its sound cue."), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 3)
        << "one line for the device, one for the failure, one for what it means";
    for (uint32_t attempt = 0; attempt < kPlatformAudioDevices + 2; ++attempt) {
        PlatformAudioOpen open;
        platformAudioOpenDefault(&open);
        EXPECT_EQ(open.failure, kPlatformAudioNoClient) << attempt;
        EXPECT_EQ(open.device, nullptr) << attempt;
    }

    writeAlsaConfig(asoundrc, pulseDefault);
    setenv("PULSE_SERVER", server.server.c_str(), 1);
    PlatformAudioOpen open;
    platformAudioOpenDefault(&open);
    EXPECT_EQ(open.failure, kPlatformAudioOpened) << open.failureText;
    EXPECT_NE(open.device, nullptr);
    EXPECT_STREQ(open.failureText, "");
}

TEST_F(AudioOnPulse, TheProgramStartsTheAudioThreadAtStartUp) {
    const TempDir dir;
    RunningProgram program =
        startProgram({.command = {QMX_PROGRAM}, .console = dir.file("console.txt"), .errors = dir.file("errors.txt")});
    // Up to 10 s for the format line.
    std::string why;
    const bool reached = waitForConsole(program, " Hz", 0, seconds(10), &why);
    const int exitCode = stopProgram(program, SIGTERM, seconds(5));
    const std::string output = readText(dir.file("console.txt"));
    EXPECT_TRUE(reached) << why << "\n" << readText(dir.file("errors.txt"));
    EXPECT_NE(output.find("\nDefault Audio Output Device: "), std::string::npos) << output;
    EXPECT_NE(output.find("\nCurrent Audio Format: 2 ch, 32 bit, 48000 Hz"), std::string::npos) << output;
    EXPECT_EQ(exitCode, 0) << "-1: still running 5 s after SIGTERM";
}

}  // namespace
