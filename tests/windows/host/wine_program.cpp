#include "tests/windows/host/wine_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

std::string windowsProgram() { return environment("QMX_WINDOWS_BUILD") + "/quandelmoritex.exe"; }

WineProgram startWineProgram(const std::vector<std::string>& args) {
    WineProgram program;
    int fds[2];
    if (pipe(fds) != 0) return program;
    std::vector<std::string> command{"bash", environment("QMX_WINE_PROGRAM")};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&program.pid, "/bin/bash", &actions, nullptr, argv.data(), environ) != 0) program.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    program.output = fds[0];
    fcntl(program.output, F_SETFL, O_NONBLOCK);
    return program;
}

const std::string& WineProgram::readUntil(const std::string& marker, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buffer[4096];
        const ssize_t n = read(output, buffer, sizeof(buffer));
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;  // the program has ended
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return text;
}

int WineProgram::interruptAndWait(std::chrono::milliseconds limit) {
    if (pid <= 0) return -1;
    kill(pid, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGTERM);  // the harness then stops everything it started
            waitpid(pid, &status, 0);
            pid = -1;
            return -1;
        }
        readUntil("\x01", std::chrono::milliseconds(50));  // keep the pipe drained
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

WineProgram::~WineProgram() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    if (output >= 0) close(output);
}
