/*
 * Starts a Windows program through a bash harness script and keeps the child's pid and the read
 * end of its output. readUntil gathers that output into one growing text and polls it for a
 * marker. interruptAndWait ends the run with SIGINT and gives up the pid, and the destructor
 * closes the pipe.
 */
#include "tests/windows/host/wine_program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tests/support/process.h"

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

std::string windowsProgram() { return environment("QMX_WINDOWS_BUILD") + "/quandelmoritex.exe"; }

WineProgram startWineProgram(const std::vector<std::string>& args) {
    std::vector<std::string> command{"bash", environment("QMX_WINE_PROGRAM")};
    command.insert(command.end(), args.begin(), args.end());
    const qmx_test::Child child = qmx_test::spawnReading(command);
    WineProgram program;
    program.pid = child.pid;
    program.output = child.output;
    // Without this, read would block on a quiet program and readUntil could overrun its limit.
    if (program.output >= 0) fcntl(program.output, F_SETFL, O_NONBLOCK);
    return program;
}

const std::string& WineProgram::readUntil(const std::string& marker, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The whole text is searched, so a marker split between two reads is found, and one already
    // read returns at once.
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
    // kill with 0 or -1 would signal a whole process group or every process it may reach.
    if (pid <= 0) return -1;
    kill(pid, SIGINT);
    // The harness passes SIGINT on and stops everything it started. The pipe
    // is kept drained meanwhile, so that the shutdown never blocks on it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int code = -1;
    while (code == -1 && std::chrono::steady_clock::now() < deadline) {
        readUntil("\x01", std::chrono::milliseconds(0));
        code = qmx_test::waitExit(pid, std::chrono::milliseconds(50));
    }
    if (code == -1) qmx_test::stop(pid);
    // The pid is spent: a second call returns -1, and the destructor cannot hit a reused number.
    pid = -1;
    readUntil("\x01", std::chrono::milliseconds(0));
    return code;
}

WineProgram::~WineProgram() {
    qmx_test::stop(pid);
    if (output >= 0) close(output);
}
