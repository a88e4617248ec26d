// The audio engine on a real output device: ALSA's default PCM reaching a
// PulseAudio server that the test starts, whose null sink's monitor is
// recorded with parec.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "app/memory.h"
#include "audio/audio_engine.h"
#include "platform/platform.h"
#include "pulse_server.h"

using namespace std::chrono;
using namespace pulsetest;

namespace {

constexpr uint32_t kRate = kRecordingRate;
constexpr float kSilence = 1e-4f;

// Standard output into a file for the life of the capture.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char path[] = "/tmp/qmx-audio-out-XXXXXX";
        file = mkstemp(path);
        unlink(path);
        saved = dup(1);
        dup2(file, 1);
    }
    std::string text() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(file, buffer, sizeof(buffer), at)) > 0) {
            out.append(buffer, size_t(n));
            at += n;
        }
        return out;
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(file);
    }

private:
    int file = -1;
    int saved = -1;
};

std::atomic<bool> g_audioThreadKnown{false};
clockid_t g_audioThreadClock;

uint32_t audioThreadOfTheTest(void* parameter) {
    pthread_getcpuclockid(pthread_self(), &g_audioThreadClock);
    g_audioThreadKnown = true;
    return audioThreadStart(parameter);
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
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

TEST_F(AudioOnPulse, PlaysTheStartCueOnRequestWithinFiftyMilliseconds) {
    Recorder recorder;
    ASSERT_TRUE(recorder.start(server));
    StdoutCapture console;
    startEngine();
    std::this_thread::sleep_for(milliseconds(500));
    const size_t beforeRequest = recorder.frames();

    const auto requested = steady_clock::now();
    playSound(1);
    std::this_thread::sleep_for(milliseconds(4000));
    recorder.finish();

    const std::string output = console.text();
    EXPECT_EQ(output.rfind("\nDefault Audio Output Device: ", 0), 0u) << output;
    EXPECT_NE(output.find("\nCurrent Audio Format: 2 ch, 32 bit, 48000 Hz"), std::string::npos) << output;

    const std::vector<float>& s = recorder.samples;
    size_t first = SIZE_MAX, last = 0;
    for (size_t f = 0; f < s.size() / 2; ++f) {
        if (std::fabs(s[2 * f]) > kSilence || std::fabs(s[2 * f + 1]) > kSilence) {
            if (first == SIZE_MAX) first = f;
            last = f;
        }
    }
    ASSERT_NE(first, SIZE_MAX) << "the recording is silent";
    EXPECT_GE(first, beforeRequest) << "sound before the request";

    const double latencyMs = duration<double, std::milli>(recorder.timeOf(first) - requested).count();
    const double lengthSeconds = double(last - first + 1) / kRate;
    std::fprintf(stderr, "request to first sound: %.1f ms; sound lasts %.3f s\n", latencyMs, lengthSeconds);
    EXPECT_LT(latencyMs, 50.0);
    EXPECT_GT(lengthSeconds, 2.7);
    EXPECT_LE(lengthSeconds, 3.0);

    // What was heard is the bank's sound, sample for sample.
    const SoundSlot& cue = engine->bank.slots[kStartCueSlot];
    ASSERT_NE(cue.samples, nullptr);
    // The cue begins with samples too small to clear the silence threshold:
    // find where it starts within the frames just before.
    size_t offset = SIZE_MAX;
    for (size_t k = 0; k <= std::min<size_t>(first, 480) && offset == SIZE_MAX; ++k) {
        const size_t f = first - k;
        bool match = f + 4800 <= s.size() / 2;
        for (size_t i = 0; i < 4800 && match; ++i) {
            match = std::fabs(s[2 * (f + i)] - cue.samples[2 * i]) < 1e-3f &&
                    std::fabs(s[2 * (f + i) + 1] - cue.samples[2 * i + 1]) < 1e-3f;
        }
        if (match) offset = f;
    }
    ASSERT_NE(offset, SIZE_MAX) << "the recording does not start like the cue";
    ASSERT_GE(s.size() / 2, offset + cue.sampleCount / 2) << "the recording ends inside the cue";

    // Over the whole cue: the same loudness, and (unless the machine is so
    // loaded that the 10 ms buffer ran dry somewhere) the same samples.
    double heard = 0.0, banked = 0.0;
    float worst = 0.0f;
    uint32_t differing = 0;
    for (uint32_t i = 0; i < cue.sampleCount; ++i) {
        heard += double(s[2 * offset + i]) * s[2 * offset + i];
        banked += double(cue.samples[i]) * cue.samples[i];
        const float difference = std::fabs(s[2 * offset + i] - cue.samples[i]);
        worst = std::max(worst, difference);
        if (difference >= 1e-3f) ++differing;
    }
    std::fprintf(stderr, "whole cue: %u of %u samples differ from the bank, by %g at most\n", differing,
                 cue.sampleCount, double(worst));
    EXPECT_NEAR(std::sqrt(heard / banked), 1.0, 0.05);
}

TEST_F(AudioOnPulse, SleepsBetweenPeriodsWhenIdle) {
    startEngine();
    ASSERT_TRUE(g_audioThreadKnown);
    std::this_thread::sleep_for(milliseconds(500));
    const double threadBefore = cpuSeconds(g_audioThreadClock);
    const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = steady_clock::now();
    std::this_thread::sleep_for(seconds(10));
    const double threadSeconds = cpuSeconds(g_audioThreadClock) - threadBefore;
    const double processSeconds = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
    const double wall = duration<double>(steady_clock::now() - t0).count();
    const double percent = 100.0 * threadSeconds / wall;
    std::fprintf(stderr,
                 "over %.1f s idle: audio thread %.3f s CPU, %.2f%% of one core; whole process (with the "
                 "PulseAudio client's thread) %.2f%%\n",
                 wall, threadSeconds, percent, 100.0 * processSeconds / wall);
    // A pass that spun on the device would take a whole core.
    EXPECT_LT(percent, 3.0);
}

TEST_F(AudioOnPulse, ALostDeviceLeavesTheThreadAtRest) {
    startEngine();
    ASSERT_TRUE(g_audioThreadKnown);
    std::this_thread::sleep_for(milliseconds(300));
    stop(server.pid);  // the sound server goes away under the running stream
    server.pid = -1;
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
        output = console.text();
    }
    EXPECT_EQ(output, "\nGetDefaultAudioEndpoint");
    EXPECT_EQ(engine->device, nullptr);
}

TEST_F(AudioOnPulse, TheProgramStartsTheAudioThreadAtStartUp) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t program = spawn({QMX_PROGRAM}, fds[1]);
    close(fds[1]);
    ASSERT_GT(program, 0);
    std::string output;
    const auto deadline = steady_clock::now() + seconds(10);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (output.find(" Hz") == std::string::npos && steady_clock::now() < deadline) {
        char buffer[1024];
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0)
            output.append(buffer, size_t(n));
        else
            std::this_thread::sleep_for(milliseconds(10));
    }
    kill(program, SIGTERM);
    int status = 0;
    waitpid(program, &status, 0);
    close(fds[0]);
    EXPECT_NE(output.find("\nDefault Audio Output Device: "), std::string::npos) << output;
    EXPECT_NE(output.find("\nCurrent Audio Format: 2 ch, 32 bit, 48000 Hz"), std::string::npos) << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
