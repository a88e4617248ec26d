// A PulseAudio server of the test's own: a null sink whose monitor can be
// recorded, on a private socket under a private runtime directory and home,
// so that parallel tests never meet. ALSA's `default` PCM is pointed at it
// through the private home's .asoundrc. Recorder records the monitor. The
// sink never rewinds, so the monitor is what the streams gave, frame for
// frame, with silence wherever none gave anything.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmx_test {

class PulseServer {
public:
    // Sets the test process's environment so that ALSA and the PulseAudio
    // tools in it (and its children) reach this server only. With
    // `startServer` false the socket stays dead: a machine without sound.
    // False when the server did not come up; its log is dir + "/pulse.log".
    bool start(bool startServer = true);
    // Stops the server, leaving the environment pointing at the dead socket.
    void stopServer();
    ~PulseServer();

    std::string dir;
    std::string socket;
    std::string server;  // "unix:" + socket, for --server=
    pid_t pid = -1;
};

constexpr uint32_t kRecordingRate = 48000;

// The silence the sound server plays wherever no stream gives it anything:
// a frame exactly zero in both channels.
inline bool isSilent(const float* frame) { return frame[0] == 0.0f && frame[1] == 0.0f; }

// The monitor of the null sink, as float stereo, with the time each block
// reached the test.
class Recorder {
public:
    // False when parec did not start or recorded nothing within 5 s.
    bool start(const PulseServer& server);
    void finish();
    ~Recorder();

    size_t frames();
    // Frames recorded so far that are not silence.
    size_t soundFramesSoFar();
    // Frames of silence recorded since the last sound.
    size_t silenceSinceSound();
    // When a frame was recorded: the arrival of its block, less the frames
    // that came after it in that block.
    std::chrono::steady_clock::time_point timeOf(size_t frame);

    struct Arrival {
        size_t endFrame;
        std::chrono::steady_clock::time_point when;
    };
    std::mutex mutex;
    std::vector<float> samples;  // interleaved left, right
    std::vector<Arrival> arrivals;

private:
    void read();

    pid_t pid = -1;
    int fd = -1;
    std::thread reader;
    size_t soundFrames = 0;
    size_t lastSound = 0;  // one past the last frame of sound
};

}  // namespace qmx_test
