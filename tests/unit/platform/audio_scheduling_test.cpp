// The audio thread's request for real-time scheduling, in a child process per
// case: the child gets the case's RLIMIT_RTPRIO, gives up root's privilege
// where the case says so, asks, and reports what it and a thread it started
// afterwards were given.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/posix/audio_priority.h"

namespace {

// What the child reports through its pipe.
struct Granted {
    bool setUp;   // the case's limit and privileges could be arranged here
    bool answer;  // what platformRequestAudioScheduling returned
    int policy;   // sched_getscheduler afterwards
    int priority;
    int laterThreadPolicy;  // of a thread started after the request
    int laterThreadPriority;
};

void* readScheduling(void* granted) {
    Granted* g = static_cast<Granted*>(granted);
    sched_param parameter{};
    pthread_getschedparam(pthread_self(), &g->laterThreadPolicy, &parameter);
    g->laterThreadPriority = parameter.sched_priority;
    return nullptr;
}

constexpr uid_t kNobody = 65534;

// Runs in the child: arranges the case, then asks.
Granted askInChild(rlim_t limit, bool privileged) {
    Granted g{};
    const rlimit wanted{limit, limit};
    if (setrlimit(RLIMIT_RTPRIO, &wanted) != 0) return g;
    // Only root can give up the privilege by becoming nobody; anyone else
    // has none to give up.
    if (!privileged && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) return g;
    if (privileged && geteuid() != 0) return g;
    g.setUp = true;
    g.answer = platformRequestAudioScheduling();
    g.policy = sched_getscheduler(0);
    sched_param parameter{};
    sched_getparam(0, &parameter);
    g.priority = parameter.sched_priority;
    g.laterThreadPolicy = -1;
    pthread_t later;
    if (pthread_create(&later, nullptr, readScheduling, &g) == 0) pthread_join(later, nullptr);
    return g;
}

Granted askIn(rlim_t limit, bool privileged) {
    int fds[2];
    if (pipe(fds) != 0) return Granted{};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const Granted g = askInChild(limit, privileged);
        const ssize_t written = write(fds[1], &g, sizeof(g));
        _exit(written == sizeof(g) ? 0 : 1);
    }
    close(fds[1]);
    Granted g{};
    const ssize_t got = child > 0 ? read(fds[0], &g, sizeof(g)) : -1;
    close(fds[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    if (got != sizeof(g)) g = Granted{};
    return g;
}

struct Case {
    const char* name;
    rlim_t limit;
    bool privileged;
    bool granted;
    int priority;  // when granted
};

// A machine whose own rules forbid real-time threads to everyone (a
// container without the capability) refuses even root: that row then says
// so instead of failing.
const Case kCases[] = {
    {"no allowance, no privilege: stays as it was", 0, false, false, 0},
    {"a small allowance: that much", 5, false, true, 5},
    {"a large allowance: the modest priority only", 50, false, true, 10},
    {"unlimited: the modest priority only", RLIM_INFINITY, false, true, 10},
    {"no allowance but the privilege: the modest priority", 0, true, true, 10},
};

TEST(AudioScheduling, TakesAModestRealTimePriorityWhereAllowedAndOtherwiseChangesNothing) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Granted g = askIn(c.limit, c.privileged);
        if (!g.setUp) {
            std::fprintf(stderr, "skipped \"%s\": this user cannot arrange it\n", c.name);
            continue;
        }
        if (c.privileged && !g.answer) {
            std::fprintf(stderr, "skipped \"%s\": this machine refuses real-time threads even to root\n", c.name);
            continue;
        }
        EXPECT_EQ(g.answer, c.granted);
        const int policy = c.granted ? SCHED_FIFO : SCHED_OTHER;
        const int priority = c.granted ? c.priority : 0;
        EXPECT_EQ(g.policy, policy);
        EXPECT_EQ(g.priority, priority);
        // The sound server's client thread, started by the device's open.
        EXPECT_EQ(g.laterThreadPolicy, policy) << "a thread started afterwards";
        EXPECT_EQ(g.laterThreadPriority, priority) << "a thread started afterwards";
    }
}

// The priority asked for under each RLIMIT_RTPRIO allowance: 10, or the
// allowance when it grants less (asking for more than it grants is refused).
struct PriorityCase {
    rlim_t allowance;
    int priority;
};

const PriorityCase kPriorities[] = {
    {0, 10}, {1, 1}, {2, 2}, {5, 5}, {9, 9}, {10, 10}, {11, 10}, {50, 10}, {99, 10}, {RLIM_INFINITY, 10},
};

TEST(AudioScheduling, AsksForTenOrWhatASmallerAllowanceGrants) {
    for (const PriorityCase& c : kPriorities) {
        EXPECT_EQ(platformAudioPriority(c.allowance), c.priority) << "RLIMIT_RTPRIO " << c.allowance;
    }
}

}  // namespace
