/*
 * Starts child processes, collects their output and exit codes, and reads CPU time and context
 * switches from the system. The spawning helpers share one function that sets up the standard
 * streams, while code that ends its own process runs in a fork instead. Waiting for a child also
 * reaps it, so a pid whose end has been reported must not be waited for or signalled again.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

extern char** environ;

namespace qmx_test {

pid_t spawn(const std::vector<std::string>& args, int stdoutFd, bool quietErrors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the new descriptor, so a pipe end made with O_CLOEXEC still
    // arrives as standard output.
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (quietErrors) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which outlive the call below.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

Child spawnReading(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec, so that the child keeps only its standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    Child child;
    child.pid = spawn(args, fds[1]);
    // The parent's own write end has to go, or reading would never reach the end of the output.
    close(fds[1]);
    if (child.pid <= 0) {
        close(fds[0]);
        return {};
    }
    child.output = fds[0];
    return child;
}

void stop(pid_t pid) {
    // kill takes 0 and negative numbers for whole groups of processes, so a child that never
    // started must not get that far.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // 300 looks 10 ms apart make the 3 s.
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int waitExit(pid_t pid, std::chrono::milliseconds timeout, long long* cpuMicroseconds) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        rusage resources{};
        // Looks before it checks the deadline, so even a zero timeout notices a child that has
        // already ended.
        if (wait4(pid, &status, WNOHANG, &resources) == pid) {
            // Filled in only when the child has ended. 1.25 s of user and 0.5 s of system time
            // give 1000000 + 250000 + 500000 = 1750000.
            if (cpuMicroseconds != nullptr) {
                *cpuMicroseconds = (resources.ru_utime.tv_sec + resources.ru_stime.tv_sec) * 1000000LL +
                                   resources.ru_utime.tv_usec + resources.ru_stime.tv_usec;
            }
            // A child ended by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits without a time limit, and unlike waitExit gives -1 for a program that a signal ended.
int runQuietly(const std::vector<std::string>& args) {
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = spawn(args, quiet, true);
    close(quiet);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return -1.0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

ChildResult runInChild(const std::function<void()>& step) {
    ChildResult result;
    int output[2];
    if (pipe(output) != 0) return result;
    // Text still buffered here would be copied into the child by fork and could turn up in its
    // output too.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        close(output[0]);
        close(output[1]);
        return result;
    }
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        step();
        // _exit runs no exit handlers and flushes no stdio buffers, so the child leaves gtest's
        // state alone; text that `step` left unflushed is lost.
        _exit(99);
    }
    close(output[1]);
    char buffer[256];
    // Read to the end before waiting: a child blocked on a full pipe could not exit.
    for (ssize_t n; (n = read(output[0], buffer, sizeof(buffer))) > 0;) result.output.append(buffer, size_t(n));
    close(output[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

ThreadSwitches threadSwitches(pid_t tid) {
    ThreadSwitches switches;
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    bool voluntary = false;
    bool nonvoluntary = false;
    for (std::string line; std::getline(status, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        // Whole keys are compared, because one name ends with the other.
        if (key == "voluntary_ctxt_switches") {
            switches.voluntary = std::stoll(line.substr(colon + 1));
            voluntary = true;
        } else if (key == "nonvoluntary_ctxt_switches") {
            switches.nonvoluntary = std::stoll(line.substr(colon + 1));
            nonvoluntary = true;
        }
    }
    switches.read = voluntary && nonvoluntary;
    return switches;
}

}  // namespace qmx_test
