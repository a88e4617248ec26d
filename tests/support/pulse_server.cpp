#include "tests/support/pulse_server.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/process.h"

namespace qmx_test {

bool PulseServer::start(bool startServer) {
    char pattern[] = "/tmp/qmx-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir = pattern;
    const std::string run = dir + "/run";
    const std::string home = dir + "/home";
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(home + "/.config/pulse");
    std::filesystem::create_directories(dir + "/state");
    chmod(run.c_str(), 0700);
    socket = run + "/native";
    server = "unix:" + socket;

    // No rewinds: a sink that rewinds rewrites audio it has mixed but not
    // yet played. After a short underrun the server rewinds by the
    // underrun's length once for every packet that arrives before it mixes
    // again; from the second rewind on, that overwrites frames of the stream
    // it had already mixed with later ones, and the monitor skips them
    // without a silence. Without rewinds the monitor holds every frame the
    // stream gave, in order, and silence only where it ran dry.
    std::ofstream(dir + "/server.pa") << "load-module module-null-sink sink_name=qmx_null rate=48000 channels=2 "
                                         "format=float32le norewinds=1\n"
                                      << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket
                                      << "\n"
                                      << "set-default-sink qmx_null\n";
    // Never start a server of the user's own when this one is missing.
    std::ofstream(home + "/.config/pulse/client.conf") << "autospawn = no\n";
    std::ofstream(home + "/.asoundrc") << "pcm.!default { type pulse server \"" << server << "\" }\n"
                                       << "ctl.!default { type pulse server \"" << server << "\" }\n";

    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", run.c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir + "/state").c_str(), 1);
    setenv("PULSE_SERVER", server.c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (home + "/.config/pulse/client.conf").c_str(), 1);
    if (!startServer) return true;

    // Run as root the daemon warns and carries on; it needs no system
    // mode, D-Bus or X11 with only these modules.
    pid = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
                 "--log-target=file:" + dir + "/pulse.log", "-F", dir + "/server.pa"});
    if (pid <= 0) return false;
    // Up to 10 s for the server to answer.
    for (int i = 0; i < 100; ++i) {
        if (runQuietly({"pactl", "--server=" + server, "info"}) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void PulseServer::stopServer() {
    stop(pid);
    pid = -1;
}

PulseServer::~PulseServer() {
    // The server goes first, as it still uses the directory.
    stopServer();
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

bool Recorder::start(const PulseServer& server) {
    const Child parec = spawnReading({"parec", "--server=" + server.server, "--device=qmx_null.monitor", "--raw",
                                      "--format=float32le", "--channels=2", "--rate=48000", "--latency-msec=5"});
    pid = parec.pid;
    fd = parec.output;
    if (pid <= 0) return false;
    // Started only after `fd` is set, because the thread reads from it.
    reader = std::thread([this] { read(); });
    // The recording runs once its first block is in: up to 5 s.
    for (int i = 0; i < 500 && frames() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // On false the thread may still be running; finish or the destructor ends it.
    return frames() > 0;
}

void Recorder::read() {
    char buffer[4096];
    std::string pending;
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        // Taken before the lock, so waiting for a query does not delay the time stamp.
        const auto now = std::chrono::steady_clock::now();
        pending.append(buffer, size_t(n));
        // A frame is two 4-byte floats. Of 20 pending bytes, 16 make two frames and 4 wait for the
        // next read.
        const size_t whole = pending.size() / 8 * 8;
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < whole; i += 8) {
            float frame[2];
            std::memcpy(frame, pending.data() + i, 8);
            samples.push_back(frame[0]);
            samples.push_back(frame[1]);
            if (!isSilent(frame)) {
                ++soundFrames;
                // The count of frames up to and including this one, so the silence since the sound
                // is 0 right after it.
                lastSound = samples.size() / 2;
            }
        }
        pending.erase(0, whole);
        arrivals.push_back({samples.size() / 2, now});
    }
}

void Recorder::finish() {
    // The order matters: stopping parec closes the pipe's write end, which ends the thread's read
    // loop; only after the join may the descriptor be closed.
    stop(pid);
    pid = -1;
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
    fd = -1;
}

Recorder::~Recorder() {
    // Destroying a thread that is still joinable would end the process.
    if (pid > 0) finish();
}

size_t Recorder::frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size() / 2;
}

size_t Recorder::soundFramesSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return soundFrames;
}

size_t Recorder::silenceSinceSound() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size() / 2 - lastSound;
}

std::chrono::steady_clock::time_point Recorder::timeOf(size_t frame) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Arrival& a : arrivals) {
        // Finds the first block that reaches past the frame and counts back from its arrival. At
        // 48000 frames a second, frame 480 of a block ending at 960 lies 480 * 1000000 / 48000 =
        // 10000 µs earlier.
        if (frame < a.endFrame) {
            return a.when - std::chrono::microseconds(int64_t(a.endFrame - frame) * 1000000 / kRecordingRate);
        }
    }
    // The frame has not arrived yet; this compares later than any real time.
    return std::chrono::steady_clock::time_point::max();
}

}  // namespace qmx_test
