// Child processes and CPU clocks for the tests that watch programs and
// threads from outside.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qmx_test {

// Starts args[0] (searched on PATH) with standard input from /dev/null,
// standard output to `stdoutFd` when one is given, and standard error to
// /dev/null with `quietErrors`. -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1, bool quietErrors = false);

// A started child and the read end of a pipe from its standard output.
struct Child {
    pid_t pid = -1;
    int output = -1;
};
Child spawnReading(const std::vector<std::string>& args);

// Ends a child: SIGTERM, then SIGKILL when it has not gone within 3 s.
void stop(pid_t pid);

// Waits up to `timeout` for a child to end: its exit code, 128 + the signal
// that ended it, or -1 when it is still running. With `cpuMicroseconds`,
// the whole run's user and system time.
int waitExit(pid_t pid, std::chrono::milliseconds timeout, long long* cpuMicroseconds = nullptr);

// Runs a program to its end with its output thrown away: its exit code, or
// -1 when it could not be run or did not exit normally.
int runQuietly(const std::vector<std::string>& args);

// Runs `step` in a forked child whose standard output is read: for code that
// ends the process. `exitCode` is -1 when the child did not exit normally,
// and 99 when `step` returned.
struct ChildResult {
    int exitCode = -1;
    std::string output;
};
ChildResult runInChild(const std::function<void()>& step);

// The CPU time a clock has counted: a thread's (pthread_getcpuclockid),
// another process's (clock_getcpuclockid) or CLOCK_PROCESS_CPUTIME_ID.
double cpuSeconds(clockid_t clock);

// How often a thread of this process gave the processor up by itself
// (waits, sleeps, locks) and how often it was taken off it, from
// /proc/self/task/<tid>/status.
struct ThreadSwitches {
    bool read = false;  // the status file was there and held both counts
    long long voluntary = 0;
    long long nonvoluntary = 0;
};
ThreadSwitches threadSwitches(pid_t tid);

}  // namespace qmx_test
