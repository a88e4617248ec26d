// Runs the built program as a user would and watches it from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan_validation.h"
#include "tests/support/xvfb.h"

namespace {

using qmx_test::Child;

Child start(std::vector<std::string> extraArgs = {}) {
    extraArgs.insert(extraArgs.begin(), QMX_PROGRAM);
    const Child program = qmx_test::spawnReading(extraArgs);
    if (program.pid <= 0) std::abort();
    return program;
}

// User plus system CPU time of a running process, in seconds.
double cpuSeconds(pid_t pid) {
    clockid_t clock;
    if (clock_getcpuclockid(pid, &clock) != 0) return -1.0;
    return qmx_test::cpuSeconds(clock);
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
    Child program = start({"--any", "text", "is ignored"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = cpuSeconds(program.pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double used = cpuSeconds(program.pid) - before;
    ASSERT_EQ(qmx_test::waitExit(program.pid, std::chrono::milliseconds(0)), -1)
        << "the main loop must not end by itself";
    // 20 ms sleeps between iterations: a busy loop would show about 3 s here.
    RecordProperty("idle_cpu_seconds_over_3s", std::to_string(used));
    std::printf("idle CPU: %.3f s over 3 s\n", used);
    EXPECT_LT(used, 0.15);

    ASSERT_EQ(kill(program.pid, SIGINT), 0);
    long long microseconds = 0;
    EXPECT_EQ(qmx_test::waitExit(program.pid, std::chrono::seconds(5), &microseconds), 0)
        << "SIGINT leads through the orderly shutdown";
    std::printf("whole run: %lld us of CPU in about 3.5 s\n", microseconds);
    drain(program.output);
}

TEST_F(ProgramWithoutHeadset, SigtermShutsDownToo) {
    Child program = start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(program.pid, SIGTERM), 0);
    EXPECT_EQ(qmx_test::waitExit(program.pid, std::chrono::seconds(5)), 0);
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
        const qmx_test::TempDir dir;
        qmx_test::RunningProgram program = qmx_test::startProgram(
            {.command = {QMX_PROGRAM}, .console = dir.file("console.txt"), .errors = dir.file("errors.txt")});
        // Printed while the device is chosen, before the window goes.
        std::string why;
        const bool started =
            qmx_test::waitForConsole(program, "\nOpenXR wants different gpu", 0, std::chrono::seconds(60), &why);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const bool idling = qmx_test::isRunning(program);
        const int exitCode = qmx_test::stopProgram(program, SIGINT, std::chrono::seconds(30));
        const std::string output = qmx_test::readText(dir.file("console.txt"));
        const std::string printed =
            "\nstandard output:" + output + "\nstandard error:\n" + qmx_test::readText(dir.file("errors.txt"));
        EXPECT_TRUE(started) << "the renderer's start-up did not come by: " << why << printed;
        EXPECT_TRUE(idling) << "the main loop must not end by itself" << printed;
        EXPECT_EQ(exitCode, 0) << "SIGINT leads through the orderly shutdown" << printed;
        return output;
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
