// Runs a program of the project from outside, as a user would: its own
// environment, standard output and error into files, stopped by a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qmx_test {

struct ProgramLaunch {
    // Launcher words first (for instance Wine), then the executable and its
    // arguments.
    std::vector<std::string> command;
    std::vector<std::pair<std::string, std::string>> set;  // set or replaced; the last of a name wins
    std::vector<std::string> unset;                        // environment variables removed
    std::string console;                                   // file for standard output
    std::string errors;                                    // file for standard error
};

// A started program; one still running when this goes is killed and reaped.
struct RunningProgram {
    pid_t pid = -1;
    std::string console;
    RunningProgram() = default;
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    RunningProgram(RunningProgram&& other) noexcept;
    ~RunningProgram();
};

RunningProgram startProgram(const ProgramLaunch& launch);

// Waits until standard output holds `text` at or after offset `from`. False
// when the program ended first or the timeout passed; `why` then says which.
bool waitForConsole(RunningProgram& program, const std::string& text, size_t from, std::chrono::milliseconds timeout,
                    std::string* why);

// Whether the program is still running (it has not exited).
bool isRunning(RunningProgram& program);

// Sends `signal` and waits for the exit. Returns the exit code, 128 + the
// signal's number for a program a signal ended, or -1 when it had not
// ended by the timeout (it is then killed).
int stopProgram(RunningProgram& program, int signal, std::chrono::milliseconds timeout);

}  // namespace qmx_test
