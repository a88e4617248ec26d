// Runs a Windows program of the build through tests/windows/wine_program.sh
// (a private Wine prefix, an own Xvfb, a time limit, the "Fatal Error" box
// watcher) from a host-side test, and reads its standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct WineProgram {
    pid_t pid = -1;
    int output = -1;   // read end of its standard output
    std::string text;  // everything read so far

    // Reads until `marker` has appeared or `limit` has passed; returns all
    // read so far.
    const std::string& readUntil(const std::string& marker, std::chrono::milliseconds limit);
    // Ctrl+C (SIGINT, which Wine turns into the console's control event),
    // then the exit code, or -1 when it did not end within `limit` (it is
    // then killed).
    int interruptAndWait(std::chrono::milliseconds limit);
    ~WineProgram();
};

// The Windows program under test: QMX_WINDOWS_BUILD/quandelmoritex.exe.
std::string windowsProgram();

// Starts `args` (the .exe first) through the harness named by
// QMX_WINE_PROGRAM, with the environment of this process.
WineProgram startWineProgram(const std::vector<std::string>& args);
