/*
 * Spawns an X server as a child process and learns its display through a pipe: the constructor
 * hands the write end to the child, then collects the digits it sends up to a line end and
 * publishes them behind a colon. A step that fails returns early with a reason in failure and
 * leaves display empty. The destructor goes by pid alone, so a server that was spawned but never
 * gave its number is stopped too.
 */
#include "tests/support/xvfb.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace qmx_test {

namespace {

// A loaded machine may take a while to bring the server up.
constexpr int kStartSeconds = 30;
constexpr int kStopSeconds = 10;

// Polls with WNOHANG so a child that stays alive cannot hold the caller past the deadline; true
// also means the child has been reaped.
bool waitForExit(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

Xvfb::Xvfb(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) {
        failure = "no pipe for the display number";
        return;
    }
    // The server writes the display number it chose to the descriptor.
    const std::string displayFd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char* argv[] = {"Xvfb",      "-displayfd", displayFd.c_str(), "-screen", "0", screen.c_str(),
                          "-nolisten", "tcp",        "-noreset",        nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end: while that is open, read never reports the
    // end of the pipe when the server dies, and the loop below runs to its deadline.
    close(fds[1]);
    if (spawned != 0) {
        pid = -1;
        close(fds[0]);
        failure = "Xvfb could not be started (is xvfb installed?)";
        return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable = {.fd = fds[0], .events = POLLIN, .revents = 0};
        if (poll(&readable, 1, 100) <= 0) continue;
        char c;
        const ssize_t n = read(fds[0], &c, 1);
        if (n <= 0) break;  // the server went before saying its number
        if (c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        failure = "Xvfb gave no display number within " + std::to_string(kStartSeconds) + " s";
        return;
    }
    display = ":" + number;
}

Xvfb::~Xvfb() {
    // Without a child pid is -1, and kill(-1) would signal every process this user may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!waitForExit(pid, kStopSeconds)) {
        kill(pid, SIGKILL);
        waitForExit(pid, kStopSeconds);
    }
}

}  // namespace qmx_test
