// A PulseAudio server of the test's own: a null sink whose monitor can be
// recorded, on a private socket under a private runtime directory and home,
// so that parallel tests never meet. ALSA's `default` PCM is pointed at it
// through the private home's .asoundrc. Recorder records the monitor.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pulsetest {

inline pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1, bool quietErrors = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (quietErrors) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends a child: SIGTERM, then SIGKILL if it will not go.
inline void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

inline int run(const std::vector<std::string>& args) {
    const int quiet = open("/dev/null", O_WRONLY);
    const pid_t pid = spawn(args, quiet, true);
    close(quiet);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PulseServer {
public:
    // Sets the test process's environment so that ALSA and the PulseAudio
    // tools in it (and its children) reach this server only. With
    // `startServer` false the socket stays dead: a machine without sound.
    bool start(bool startServer = true) {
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

        std::ofstream(dir + "/server.pa")
            << "load-module module-null-sink sink_name=qmx_null rate=48000 channels=2 "
               "format=float32le\n"
            << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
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
        pid = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                     "--use-pid-file=no", "--log-target=file:" + dir + "/pulse.log", "-F", dir + "/server.pa"});
        if (pid <= 0) return false;
        for (int i = 0; i < 100; ++i) {
            if (pulsetest::run({"pactl", "--server=" + server, "info"}) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    ~PulseServer() {
        stop(pid);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    std::string dir;
    std::string socket;
    std::string server;
    pid_t pid = -1;
};

constexpr uint32_t kRecordingRate = 48000;

// The monitor of the null sink, as float stereo, with the time each block
// reached the test.
class Recorder {
public:
    bool start(const PulseServer& server) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = spawn({"parec", "--server=" + server.server, "--device=qmx_null.monitor", "--raw", "--format=float32le",
                     "--channels=2", "--rate=48000", "--latency-msec=5"},
                    fds[1]);
        close(fds[1]);
        fd = fds[0];
        if (pid <= 0) return false;
        reader = std::thread([this] {
            char buffer[4096];
            std::string pending;
            ssize_t n;
            while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
                const auto now = std::chrono::steady_clock::now();
                pending.append(buffer, size_t(n));
                const size_t whole = pending.size() / 8 * 8;
                std::lock_guard<std::mutex> lock(mutex);
                for (size_t i = 0; i < whole; i += 8) {
                    float frame[2];
                    std::memcpy(frame, pending.data() + i, 8);
                    samples.push_back(frame[0]);
                    samples.push_back(frame[1]);
                }
                pending.erase(0, whole);
                arrivals.push_back({samples.size() / 2, now});
            }
        });
        // The recording runs once its first block is in.
        for (int i = 0; i < 500 && frames() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return frames() > 0;
    }

    void finish() {
        stop(pid);
        pid = -1;
        if (reader.joinable()) reader.join();
        close(fd);
    }

    ~Recorder() {
        if (pid > 0) finish();
    }

    size_t frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size() / 2;
    }

    // When a frame was recorded: the arrival of its block, less the frames
    // that came after it in that block.
    std::chrono::steady_clock::time_point timeOf(size_t frame) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [end, when] : arrivals) {
            if (frame < end) return when - std::chrono::microseconds(int64_t(end - frame) * 1000000 / kRecordingRate);
        }
        return std::chrono::steady_clock::time_point::max();
    }

    struct Arrival {
        size_t endFrame;
        std::chrono::steady_clock::time_point when;
    };
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<Arrival> arrivals;

private:
    pid_t pid = -1;
    int fd = -1;
    std::thread reader;
};

}  // namespace pulsetest
