#include "tests/support/pulse_server.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/process.h"

namespace qmxtest {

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

    std::ofstream(dir + "/server.pa") << "load-module module-null-sink sink_name=qmx_null rate=48000 channels=2 "
                                         "format=float32le\n"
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
    stopServer();
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

}  // namespace qmxtest
