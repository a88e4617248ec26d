// Runs the built program as a user would and watches it from outside.
#include <gtest/gtest.h>
#include <poll.h>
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

#include "tests/support/vulkan_validation.h"
#include "tests/support/xvfb.h"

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

// Reads the program's output until `text` shows (true) or the deadline.
bool waitForOutput(int fd, std::string* output, const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output->find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        output->append(buffer, static_cast<size_t>(n));
    }
    return output->find(text) != std::string::npos;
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

// The renderer's start-up (with or without the start-up window), the idle
// loop and the teardown, all under the validation layer.
class ProgramRenderer : public ProgramWithoutHeadset {
protected:
    void SetUp() override {
        ProgramWithoutHeadset::SetUp();
        qmx_test::enableVulkanValidation();
    }

    // Starts the program, lets it reach its idle loop, then asks it to quit
    // with SIGINT; returns what it printed.
    std::string runUntilSigint() {
        Program program = start();
        std::string output;
        // Printed while the device is chosen, before the window goes.
        EXPECT_TRUE(waitForOutput(program.output, &output, "\nOpenXR wants different gpu", std::chrono::seconds(60)))
            << "the renderer's start-up did not come by; printed so far: " << output;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(waitExit(program.pid, std::chrono::milliseconds(0)), -1) << "the main loop must not end by itself";
        EXPECT_EQ(kill(program.pid, SIGINT), 0);
        EXPECT_EQ(waitExit(program.pid, std::chrono::seconds(30)), 0) << "SIGINT leads through the orderly shutdown";
        return output + drain(program.output);
    }
};

TEST_F(ProgramRenderer, WithTheStartupWindowStartsIdlesAndShutsDownSilently) {
    qmx_test::Xvfb server;
    ASSERT_FALSE(server.display.empty()) << server.failure;
    setenv("DISPLAY", server.display.c_str(), 1);
    const std::string output = runUntilSigint();
    EXPECT_EQ(output.find("No display"), std::string::npos) << output;
    EXPECT_EQ(qmx_test::vulkanValidationMessages(), "");
}

TEST_F(ProgramRenderer, WithoutADisplayStartsWithoutTheWindowAndShutsDownSilently) {
    unsetenv("DISPLAY");
    const std::string output = runUntilSigint();
    EXPECT_NE(output.find("\nNo display: starting without the start-up window"), std::string::npos) << output;
    EXPECT_EQ(qmx_test::vulkanValidationMessages(), "");
}

}  // namespace
