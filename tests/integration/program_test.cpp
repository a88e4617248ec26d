// Runs the built program as a user would and watches it from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

struct Program {
    pid_t pid = -1;
    int output = -1;  // read end of its standard output
};

Program start(const char* const* extraArgs = nullptr) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const char* argv[8] = {QMX_PROGRAM};
    int argc = 1;
    for (const char* const* a = extraArgs; a != nullptr && *a != nullptr; ++a) argv[argc++] = *a;
    argv[argc] = nullptr;
    Program program;
    if (posix_spawn(&program.pid, QMX_PROGRAM, &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    program.output = pipeFds[0];
    return program;
}

// User plus system CPU time of a running process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
        fields >> field;
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Waits for the process to end; -1 when it is still running at the deadline.
// With `usage`, the whole run's CPU time in microseconds.
int waitExit(pid_t pid, std::chrono::milliseconds timeout, long long* usage = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        rusage resources{};
        if (wait4(pid, &status, WNOHANG, &resources) == pid) {
            if (usage != nullptr) {
                *usage = (resources.ru_utime.tv_sec + resources.ru_stime.tv_sec) * 1000000LL +
                         resources.ru_utime.tv_usec + resources.ru_stime.tv_usec;
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

class ProgramWithoutHeadset : public ::testing::Test {
protected:
    void SetUp() override {
        // No runtime to find: the program must idle in its main loop.
        setenv("XR_RUNTIME_JSON", "/nonexistent/runtime.json", 1);
    }
};

TEST_F(ProgramWithoutHeadset, IdlesOnAlmostNoCpuAndShutsDownOnSigint) {
    const char* const args[] = {"--any", "text", "is ignored", nullptr};
    Program program = start(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = cpuSeconds(program.pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double used = cpuSeconds(program.pid) - before;
    ASSERT_EQ(waitExit(program.pid, std::chrono::milliseconds(0)), -1) << "the main loop must not end by itself";
    // 20 ms sleeps between iterations: a busy loop would show about 3 s here.
    RecordProperty("idle_cpu_seconds_over_3s", std::to_string(used));
    std::printf("idle CPU: %.3f s over 3 s\n", used);
    EXPECT_LT(used, 0.15);

    ASSERT_EQ(kill(program.pid, SIGINT), 0);
    long long microseconds = 0;
    EXPECT_EQ(waitExit(program.pid, std::chrono::seconds(5), &microseconds), 0)
        << "SIGINT leads through the orderly shutdown";
    std::printf("whole run: %lld us of CPU in about 3.5 s\n", microseconds);
    drain(program.output);
}

TEST_F(ProgramWithoutHeadset, SigtermShutsDownToo) {
    Program program = start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(program.pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(program.pid, std::chrono::seconds(5)), 0);
    drain(program.output);
}

}  // namespace
