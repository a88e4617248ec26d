/*
 * Starts a program with an adjusted environment and its output in files, watches its console file
 * for expected text, and stops it with a signal. The pid in RunningProgram is the shared state:
 * positive while there is a child to reap, -1 once there is none. Checking whether the program
 * runs leaves its exit status in place, so stopProgram can still collect it afterwards. Polling
 * loops do the waiting, each with a deadline.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace qmx_test {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Takes over this process's environment without the names the launch sets or unsets, then adds the
// set ones. A name that is in both lists ends up set.
std::vector<std::string> environmentFor(const ProgramLaunch& launch) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : launch.set) replaced = replaced || key == name;
        for (const std::string& key : launch.unset) replaced = replaced || key == name;
        if (!replaced) entries.push_back(text);
    }
    // A variable set twice takes its last value: the program would read the first.
    for (size_t i = 0; i < launch.set.size(); ++i) {
        // A=1, B=2, A=3 gives B=2, A=3.
        bool setAgain = false;
        for (size_t j = i + 1; j < launch.set.size(); ++j)
            setAgain = setAgain || launch.set[j].first == launch.set[i].first;
        if (!setAgain) entries.push_back(launch.set[i].first + "=" + launch.set[i].second);
    }
    return entries;
}

}  // namespace

// The source is left with -1, so its destructor does not kill the program that has moved on.
RunningProgram::RunningProgram(RunningProgram&& other) noexcept
    : pid(std::exchange(other.pid, -1)), console(std::move(other.console)) {}

RunningProgram::~RunningProgram() {
    // Nothing to do for a program that never started, was moved away or was already stopped.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

RunningProgram startProgram(const ProgramLaunch& launch) {
    if (launch.command.empty()) throw std::runtime_error("no program to start");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Truncated on each start, so offsets into the console begin at 0 for every run.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, launch.console.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, launch.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (const std::string& word : launch.command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // Has to live until the spawn, since envp points into its strings.
    const std::vector<std::string> environment = environmentFor(launch);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    RunningProgram program;
    program.console = launch.console;
    // Returns the error number itself rather than setting errno, hence strerror(failed) below.
    const int failed = posix_spawnp(&program.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        // The pid is unspecified after a failed spawn; with -1 the destructor leaves it alone
        // while the exception passes.
        program.pid = -1;
        throw std::runtime_error("cannot start " + launch.command[0] + ": " + std::strerror(failed));
    }
    return program;
}

bool isRunning(RunningProgram& program) {
    if (program.pid <= 0) return false;
    // Peek without reaping, so that stopProgram still gets the exit code.
    siginfo_t info{};
    // With WNOHANG, waitid also succeeds when nothing has ended and then leaves si_pid at 0, so 0
    // means still running. An error, such as a child already reaped, counts as not running.
    if (waitid(P_PID, static_cast<id_t>(program.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

bool waitForConsole(RunningProgram& program, const std::string& text, size_t from, std::chrono::milliseconds timeout,
                    std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The whole file is read again on each round. An offset past its end just finds nothing
        // yet.
        if (readText(program.console).find(text, from) != std::string::npos) return true;
        if (!isRunning(program)) {
            // It may have written the text just before it ended.
            if (readText(program.console).find(text, from) != std::string::npos) return true;
            *why = "the program ended before its console showed \"" + text + "\"";
            return false;
        }
        // Checked after the search, so the console is looked at once even with a zero timeout.
        if (std::chrono::steady_clock::now() > deadline) {
            *why = "the console did not show \"" + text + "\" within " + std::to_string(timeout.count()) + " ms";
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

int stopProgram(RunningProgram& program, int signal, std::chrono::milliseconds timeout) {
    if (program.pid <= 0) return -1;
    // A program that has already ended gets no signal, but its exit code is still collected below.
    if (isRunning(program)) kill(program.pid, signal);
    const int code = waitExit(program.pid, timeout);
    // Killed and reaped here, yet the result stays -1, so the caller can tell a forced end from
    // one in time.
    if (code < 0) {
        kill(program.pid, SIGKILL);
        waitpid(program.pid, nullptr, 0);
    }
    // Reaped, so the system may give the number to another process; the destructor must not kill
    // that one.
    program.pid = -1;
    return code;
}

}  // namespace qmx_test
