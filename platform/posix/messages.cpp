// The main thread's message queue on POSIX, and the signals that post quit.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/posix/window_events.h"

namespace {

constexpr uint32_t kQueueCapacity = 64;

// Messages posted by the main thread itself; only it touches the ring.
int g_posted[kQueueCapacity];
uint32_t g_postedHead = 0;
uint32_t g_postedCount = 0;

// Set from the signal handler; lock-free so the handler may touch it.
std::atomic<int> g_signalQuits{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onQuitSignal(int) {
    // The first request asks for the orderly shutdown; another one while it
    // is pending or running ends the process at once.
    if (g_signalQuits.fetch_add(1) > 0) {
        platformEndConsoleLine();
        _exit(1);
    }
}

}  // namespace

void platformInitMessageQueue() {
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void platformPostQuit(int exitCode) {
    if (g_postedCount == kQueueCapacity) return;
    g_posted[(g_postedHead + g_postedCount) % kQueueCapacity] = exitCode;
    ++g_postedCount;
}

bool platformPumpMessage(bool* isQuit) {
    *isQuit = false;
    // A signal's request becomes a quit message in the order it is noticed.
    static bool signalDelivered = false;
    if (!signalDelivered && g_signalQuits.load() > 0) {
        signalDelivered = true;
        platformPostQuit(0);
    }
    // The start-up window's events come after what was posted.
    if (g_postedCount == 0) return dispatchX11Event();
    g_postedHead = (g_postedHead + 1) % kQueueCapacity;
    --g_postedCount;
    *isQuit = true;
    return true;
}

void platformShutdownFinished() {}
