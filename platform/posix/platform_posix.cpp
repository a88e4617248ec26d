// Console, memory, threads, message boxes and exit on POSIX.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/audio_priority.h"
#include "platform/utf8.h"

void* platformStandardOutput() { return reinterpret_cast<void*>(intptr_t{STDOUT_FILENO}); }

void platformWriteConsole(void* handle, const char* text, uint32_t length) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    if (length > kPlatformConsoleWriteBytes) length = kPlatformConsoleWriteBytes;
    // One call; only a signal or a full pipe can cut it short, and then the
    // rest follows at once rather than being lost.
    uint32_t sent = 0;
    do {
        const ssize_t n = ::write(fd, text + sent, length - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<uint32_t>(n);
    } while (sent < length);
}

void platformEndConsoleLine() { platformWriteConsole(platformStandardOutput(), "\n", 1); }

bool platformEnableLargePages() {
    // No privilege to ask for: huge pages are simply tried where the system
    // has them to give, and ordinary pages are used otherwise.
    return true;
}

void* platformAllocate(uint64_t bytes, bool largePages, uint32_t* errorCode) {
    *errorCode = 0;
    if (bytes == 0) {
        *errorCode = EINVAL;
        return nullptr;
    }
    void* block = MAP_FAILED;
    if (largePages && bytes % (2u * 1024u * 1024u) == 0) {
        block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    }
    if (block == MAP_FAILED) {
        block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            *errorCode = static_cast<uint32_t>(errno);
            return nullptr;
        }
        if (largePages) madvise(block, bytes, MADV_HUGEPAGE);
    }
    return block;
}

namespace {

struct ThreadStart {
    PlatformThreadRoutine routine;
    void* parameter;
};

// Threads are few and live for the whole run, so their start records do too.
ThreadStart g_threadStarts[8];
std::atomic<uint32_t> g_threadStartCount{0};

void* threadTrampoline(void* start) {
    const ThreadStart* s = static_cast<const ThreadStart*>(start);
    s->routine(s->parameter);
    return nullptr;
}

}  // namespace

bool platformStartThread(PlatformThreadRoutine routine, void* parameter) {
    const uint32_t index = g_threadStartCount.fetch_add(1);
    if (index >= 8) return false;
    g_threadStarts[index] = ThreadStart{routine, parameter};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, threadTrampoline, &g_threadStarts[index]) != 0) return false;
    pthread_detach(thread);
    return true;
}

void platformSleep(uint32_t milliseconds) {
    timespec duration{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    nanosleep(&duration, nullptr);
}

int platformAudioPriority(uint64_t allowance) {
    if (allowance == 0 || allowance >= kAudioThreadPriority) return static_cast<int>(kAudioThreadPriority);
    return static_cast<int>(allowance);
}

bool platformRequestAudioScheduling() {
    rlimit limit{};
    const uint64_t allowance = getrlimit(RLIMIT_RTPRIO, &limit) == 0 ? uint64_t{limit.rlim_cur} : 0;
    const sched_param parameter{platformAudioPriority(allowance)};
    // Pid 0 is the calling thread. Threads it starts later inherit the
    // priority, on purpose: the sound server's client thread, which the
    // device's open starts, carries every block on to the server.
    return sched_setscheduler(0, SCHED_FIFO, &parameter) == 0;
}

void platformMessageBox(const char16_t* text, const char16_t* caption) {
    // No desktop to show a box on: one line on standard error, then on as
    // after a dismissed box.
    char line[4096];
    uint32_t n = 0;
    uint32_t length = 0;
    while (caption[length] != u'\0') ++length;
    n += utf16ToUtf8(caption, length, line + n, sizeof(line) - 3 - n);
    line[n++] = ':';
    line[n++] = ' ';
    length = 0;
    while (text[length] != u'\0') ++length;
    n += utf16ToUtf8(text, length, line + n, sizeof(line) - 1 - n);
    line[n++] = '\n';
    const ssize_t ignored = ::write(STDERR_FILENO, line, n);
    (void)ignored;
}

void platformExit(int exitCode) {
    platformEndConsoleLine();
    std::exit(exitCode);
}
