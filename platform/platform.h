// The operating-system services the portable code relies on. Only the files
// under platform/ include OS headers; everything else calls these functions.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Console ---------------------------------------------------------------

// The process's standard output: a console handle on Windows, file
// descriptor 1 on POSIX. Never owned, never closed.
void* platformStandardOutput();

// The most a single console write carries.
constexpr uint32_t kPlatformConsoleWriteBytes = 8192;

// One unbuffered write of `length` bytes of UTF-8 text (at most
// kPlatformConsoleWriteBytes), so that no other thread's text can land inside
// it. A Windows console gets it as UTF-16; a file or a pipe gets the bytes.
// Results are ignored: text that cannot be written is dropped.
void platformWriteConsole(void* handle, const char* text, uint32_t length);

// Writes the line end that closes the program's last message. Called once,
// on every way out of the process; safe inside a signal handler.
void platformEndConsoleLine();

// ---- Memory ----------------------------------------------------------------

// Tries to let the process lock memory so that large pages can back the
// blocks. True when the privilege was really granted.
bool platformEnableLargePages();

// A committed, zero-filled, page-aligned read-write block that never moves
// and is never freed. With `largePages` it is backed by large pages where the
// system grants them. Null on failure, with the system's error code.
void* platformAllocate(uint64_t bytes, bool largePages, uint32_t* errorCode);

// ---- Threads and time ------------------------------------------------------

using PlatformThreadRoutine = uint32_t (*)(void* parameter);

// Starts a detached thread at once. Its handle is not kept: nothing joins it.
bool platformStartThread(PlatformThreadRoutine routine, void* parameter);

void platformSleep(uint32_t milliseconds);

// Asks for the calling thread the scheduling that real-time audio gets, where
// the system grants it without asking anyone: the "Pro Audio" multimedia
// class on Windows, a modest SCHED_FIFO priority on Linux when RLIMIT_RTPRIO
// (or a privilege) allows one. Otherwise the thread stays as it was. Threads
// it starts afterwards (a sound server's client thread) share the priority.
// Prints nothing; true when granted.
bool platformRequestAudioScheduling();

// ---- The main thread's message queue ---------------------------------------

// Prepares the calling thread's queue and routes Ctrl+C, Ctrl+Break, closing
// the console, SIGINT and SIGTERM into a quit message for it. A second such
// request while the first is being served ends the process at once.
void platformInitMessageQueue();

// Removes one message from the thread's queue and dispatches it. False when
// the queue is empty. `isQuit` tells whether the message was the quit message.
bool platformPumpMessage(bool* isQuit);

// Posts the quit message to the calling thread's queue.
void platformPostQuit(int exitCode);

// Tells the console control handler that the orderly shutdown has finished,
// so a closing console may end the process.
void platformShutdownFinished();

// ---- Message boxes ---------------------------------------------------------

// A modal box that returns when dismissed. Without a desktop (POSIX) the
// caption and text go to standard error as one line.
void platformMessageBox(const char16_t* text, const char16_t* caption);

// ---- Embedded resources ----------------------------------------------------

struct PlatformResource {
    const uint8_t* data;  // valid for the whole run; never copied
    uint32_t size;
};

// The RCDATA resource with this numeric id embedded in the running
// executable. False (and an empty result) when there is none.
bool platformFindResource(uint32_t id, PlatformResource* resource);

// The same lookup, telling a missing resource from one that was found but
// could not be loaded.
enum class ResourceLookup : uint8_t { found, absent, notLoaded };
ResourceLookup platformLoadResource(uint32_t id, PlatformResource* resource);

// ---- Process exit ----------------------------------------------------------

[[noreturn]] void platformExit(int exitCode);

// A programming error that must stop the process at once, without a message.
#if defined(_MSC_VER)
#include <intrin.h>
#define QMX_TRAP() __fastfail(7)  // FAST_FAIL_FATAL_APP_EXIT
#else
#define QMX_TRAP() __builtin_trap()
#endif
[[noreturn]] inline void platformTrap() { QMX_TRAP(); }
