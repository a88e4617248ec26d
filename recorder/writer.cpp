// The writer thread: empties the rings into one CSV file per stream every
// kFlushMs and flushes them, and keeps the JSON header beside them. All file
// I/O of the layer happens here (or, at the end, on the thread that ends it).
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "openxr_shared/session_state_names.h"
#include "recorder/recorder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace qmx_recorder {
namespace {

// The streams, in the order of Recording::files: member, file, column names.
#define QMX_STREAMS(X)                                                                                             \
    X(poses, "poses.csv", "frame,time_ns,hand,space,result,flags,px,py,pz,qx,qy,qz,qw")                            \
    X(frames, "frames.csv",                                                                                        \
      "frame,display_time_ns,display_period_ns,should_render,wait_blocked_ns,app_frame_ns,wait_result,end_result") \
    X(states, "session_states.csv", "frame,time_ns,state")                                                         \
    X(actions, "actions.csv", "frame,action,subaction,active,state,changed,last_change_time_ns")                   \
    X(profiles, "profiles.csv", "frame,hand,profile")

// Expands to stream_poses = 0, stream_frames = 1 and so on in list order, with kStreamCount after
// the last. These values index both Recording::files and g_written, so a stream is added by one
// new line in QMX_STREAMS plus a matching ring member, a writeRow overload for its record type and
// room in Recording::files.
enum StreamIndex {
#define QMX_INDEX(member, file, columns) stream_##member,
    QMX_STREAMS(QMX_INDEX)
#undef QMX_INDEX
        kStreamCount
};
// Catches a stream added to the list without a slot in Recording::files, which the macros below
// would otherwise index past its end.
static_assert(kStreamCount == sizeof(Recording::files) / sizeof(FILE*), "one file per stream");

constexpr const char* kHeaderFile = "recording.json";
// Rows written per stream, for the header's "records". Changed and read under writerLock once the
// writer thread runs; openOutput resets it before that thread starts, so a second recording counts
// from zero.
uint64_t g_written[kStreamCount] = {};

// Paths go to the system as it keeps them: on Windows in UTF-16, since their
// narrow form is the ANSI code page's, which loses what it lacks.
FILE* openFile(const std::filesystem::path& path, const char* mode) {
#if defined(_WIN32)
    // Widening char by char is enough here because the modes passed are plain ASCII, such as "wb".
    const std::wstring wideMode(mode, mode + std::strlen(mode));
    return _wfopen(path.c_str(), wideMode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

// The output folder's name; empty when the variable is unset or empty.
std::filesystem::path outputFolder() {
#if defined(_WIN32)
    // The variable's name is ASCII, so each char widens to the same character.
    const std::wstring name(kOutputVariable, kOutputVariable + std::strlen(kOutputVariable));
    // With no buffer the call returns the length including the closing null: 0 for an unset
    // variable, 1 for an empty one, 7 for "D:/rec".
    const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size <= 1) return {};
    std::wstring value(size, L'\0');
    // The second call returns the length without the null, 6 for "D:/rec", so the resize cuts the
    // null off and it does not end up inside the path.
    value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), size));
    return std::filesystem::path(value);
#else
    const char* value = std::getenv(kOutputVariable);
    return value == nullptr ? std::filesystem::path() : std::filesystem::path(value);
#endif
}

// For messages: UTF-8 whatever the system's code page.
std::string printable(const std::filesystem::path& path) {
    // u8string() yields char8_t, which does not convert to std::string, so the bytes are copied
    // over one by one.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}


// Nine significant digits are enough to read a 32-bit float back to exactly the same value. The
// order of the arguments must follow the column names given for poses in QMX_STREAMS.
void writeRow(FILE* f, const PoseRecord& p) {
    std::fprintf(f, "%" PRId64 ",%" PRId64 ",%s,%s,%d,%" PRIu64 ",%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", p.frame,
                 p.time, handName(p.hand), spaceKindName(p.kind), p.result, p.flags, p.position[0], p.position[1],
                 p.position[2], p.orientation[0], p.orientation[1], p.orientation[2], p.orientation[3]);
}

// Written in pieces because two fields can be empty. Frame 7 with display time 1000, period 500,
// shouldRender 1, blocked 20, appFrameNs -1, waitResult 0 and endResult 1 gives
// "7,1000,500,1,20,,0,": the commas stay, so the row keeps its eight columns.
void writeRow(FILE* f, const FrameRecord& r) {
    std::fprintf(f, "%" PRId64 ",%" PRId64 ",%" PRId64 ",%d,%" PRId64 ",", r.frame, r.displayTime, r.displayPeriod,
                 r.shouldRender, r.waitBlockedNs);
    // A negative duration stands for no value and leaves the field empty; zero is a real value and
    // is written.
    if (r.appFrameNs >= 0) std::fprintf(f, "%" PRId64, r.appFrameNs);
    std::fprintf(f, ",%d,", r.waitResult);
    // Only zero and negative results are written; a positive one leaves the last field empty.
    if (r.endResult <= 0) std::fprintf(f, "%d", r.endResult);
    std::fputc('\n', f);
}

void writeRow(FILE* f, const StateRecord& s) {
    const char* name = openxr_shared::sessionStateName(static_cast<XrSessionState>(s.state));
    // A state without a known name goes out as its number, so a reader of this column has to
    // accept both forms.
    if (name != nullptr) {
        std::fprintf(f, "%" PRId64 ",%" PRId64 ",%s\n", s.frame, s.time, name);
    } else {
        std::fprintf(f, "%" PRId64 ",%" PRId64 ",%d\n", s.frame, s.time, s.state);
    }
}

// Names go into the CSV as they are, in quotes when they hold a comma or quote.
void writeField(FILE* f, const char* text) {
    // A newline also calls for quotes, as it would otherwise end the row.
    if (std::strpbrk(text, ",\"\n") == nullptr) {
        std::fputs(text, f);
        return;
    }
    std::fputc('"', f);
    for (const char* c = text; *c != '\0'; ++c) {
        // A quote inside a quoted field is doubled: a"b,c becomes "a""b,c".
        if (*c == '"') std::fputc('"', f);
        std::fputc(*c, f);
    }
    std::fputc('"', f);
}

// The record holds indices only; the names are looked up when the row is written. The slot in
// actionTable must therefore still hold its names when the ring is drained, not just when the
// record was pushed.
void writeRow(FILE* f, const ActionRecord& a) {
    const ActionSlot& slot = recording().actionTable[a.action];
    std::fprintf(f, "%" PRId64 ",", a.frame);
    writeField(f, slot.name);
    std::fputc(',', f);
    // Subactions count from 1, so 1 reads subactionNames[0]; with 0 or less the field stays empty.
    if (a.subaction > 0) writeField(f, slot.subactionNames[a.subaction - 1]);
    std::fprintf(f, ",%d,%d,%d,%" PRId64 "\n", a.isActive, a.state, a.changed, a.lastChangeTime);
}

void writeRow(FILE* f, const ProfileRecord& p) {
    std::fprintf(f, "%" PRId64 ",%s,", p.frame, handName(p.hand));
    writeField(f, p.profile);
    std::fputc('\n', f);
}

void jsonString(FILE* f, const char* text) {
    std::fputc('"', f);
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') {
            std::fprintf(f, "\\%c", *c);
        } else if (*c < 0x20) {
            std::fprintf(f, "\\u%04x", *c);
        } else {
            std::fputc(*c, f);
        }
    }
    std::fputc('"', f);
}

// Gives "major.minor.patch": XR_MAKE_VERSION(1, 0, 34) becomes "1.0.34".
std::string version(XrVersion v) {
    return std::to_string(XR_VERSION_MAJOR(v)) + "." + std::to_string(XR_VERSION_MINOR(v)) + "." +
           std::to_string(XR_VERSION_PATCH(v));
}

// Writes the whole header afresh each time, under a temporary name, and then renames it over the
// old one, so a reader finds either the previous header or the new one and never half of one. The
// caller holds writerLock, or calls before the writer thread exists, because g_written is read
// here. A file that cannot be opened leaves the previous header in place.
void writeHeader(Recording& r, bool complete) {
    const std::filesystem::path& dir = r.directory;
    const std::filesystem::path temporary = dir / (std::string(kHeaderFile) + ".new");
    FILE* f = openFile(temporary, "wb");
    if (f == nullptr) return;
    Header h;
    uint64_t untracked = 0;
    {
        // Copied out so that setupLock is not held during file I/O. It is taken here while
        // writerLock may be held, so code holding setupLock must not go on to take writerLock, or
        // the two could deadlock.
        std::lock_guard<std::mutex> lock(r.setupLock);
        h = r.header;
        untracked = r.untracked;
    }
    std::fprintf(f, "{\n  \"format\": 1,\n  \"layer\": \"XR_APILAYER_QUANDELMORITEX_recorder\",\n");
    std::fprintf(f, "  \"application\": {\"name\": ");
    jsonString(f, h.application);
    std::fprintf(f, ", \"version\": %u, \"engine\": ", h.applicationVersion);
    jsonString(f, h.engine);
    std::fprintf(f, ", \"engine_version\": %u, \"api_version\": \"%s\"},\n", h.engineVersion,
                 version(h.apiVersion).c_str());
    std::fprintf(f, "  \"runtime\": {\"name\": ");
    jsonString(f, h.runtime);
    std::fprintf(f, ", \"version\": \"%s\"},\n", version(h.runtimeVersion).c_str());
    if (h.haveSystem) {
        std::fprintf(f, "  \"system\": {\"name\": ");
        jsonString(f, h.system);
        std::fprintf(f,
                     ", \"vendor_id\": %u, \"system_id\": %" PRIu64
                     ", \"orientation_tracking\": %s, \"position_tracking\": %s},\n",
                     h.vendorId, h.systemId, h.orientationTracking ? "true" : "false",
                     h.positionTracking ? "true" : "false");
    } else {
        std::fprintf(f, "  \"system\": null,\n");
    }
    std::fprintf(f, "  \"started_unix_s\": %" PRId64 ",\n  \"complete\": %s,\n  \"untracked\": %" PRIu64 ",\n",
                 h.startedUnixS, complete ? "true" : "false", untracked);
    std::fprintf(f, "  \"streams\": {");
    const char* separator = "\n";
// One JSON object per stream, keyed by its member name. The separator starts as a bare newline and
// becomes a comma and newline after the first entry, so no comma trails the last one.
#define QMX_STREAM_JSON(member, file, columns)                                                                    \
    std::fprintf(                                                                                                 \
        f, "%s    \"%s\": {\"file\": \"%s\", \"records\": %" PRIu64 ", \"dropped\": %" PRIu64 ", \"ring\": %zu}", \
        separator, #member, file, g_written[stream_##member], r.member.dropped(), r.member.capacity());           \
    separator = ",\n";
    QMX_STREAMS(QMX_STREAM_JSON)
#undef QMX_STREAM_JSON
    std::fprintf(f, "\n  }\n}\n");
    // Closed before the rename, since Windows does not rename a file that is still open this way.
    std::fclose(f);
    std::error_code ignored;
    std::filesystem::rename(temporary, dir / kHeaderFile, ignored);
}

// Holds wakeLock except while waiting. Each round drains the rings, rewrites the header if the
// system information has changed, and then looks for a signal. The final drain is left to
// finishOutput.
void writerLoop(Recording* r) {
    bool haveSystem = false;
    std::unique_lock<std::mutex> lock(r->wakeLock);
    while (!r->stop.load()) {
        // A timeout, a notification and a spurious wake are treated alike: an early wake only
        // means an early drain.
        r->wake.wait_for(lock, std::chrono::milliseconds(r->flushMs));
        if (r->stop.load()) break;
        drainOutput(*r, false);
        bool systemNow = false;
        {
            // Released before writerLock is taken below, which keeps the order of the two locks
            // the same as in drainOutput and writeHeader.
            std::lock_guard<std::mutex> setup(r->setupLock);
            systemNow = r->header.haveSystem;
        }
        // The header written at the start may predate the system information. Comparing with the
        // last seen value rewrites it once per change instead of at each flush.
        if (systemNow != haveSystem) {
            haveSystem = systemNow;
            std::lock_guard<std::mutex> written(r->writerLock);
            writeHeader(*r, false);
        }
#if !defined(_WIN32)
        // A signal that would have ended the process: everything is written
        // out first, then it ends the process as it would have.
        if (const int signal = r->interrupted.load(); signal != 0) {
            // A final drain, so the header on disk says "complete" before the signal is raised
            // again with its default action.
            drainOutput(*r, true);
            ::signal(signal, SIG_DFL);
            ::raise(signal);
        }
#endif
    }
}

#if defined(_WIN32)
BOOL WINAPI onConsoleControl(DWORD) {
    // Runs on a thread of its own; the default handler after it ends the
    // process, so everything so far is written out now.
    Recording& r = recording();
    if (r.active.load()) drainOutput(r, true);
    return FALSE;
}
#else
// The recording ends at the signal: what the application does between it and
// the process's end is not recorded, so the files hold everything up to it.
void onSignal(int signal) {
    // Only flags are stored here, because file I/O and locks are not allowed in a signal handler.
    // The writer thread finds the number after its next wait and does the rest.
    Recording& r = recording();
    r.active.store(false);
    r.interrupted.store(signal);
}

// Takes over only signals that still have the default action. A handler of the application's own
// stays, and so does an ignored signal, such as SIGHUP under nohup.
void catchEndingSignals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction handler {};
        handler.sa_handler = &onSignal;
        sigemptyset(&handler.sa_mask);
        sigaction(signal, &handler, nullptr);
    }
}
#endif

// Stays registered for the life of the process, so it checks active: a recording that has already
// been finished is not finished again.
void atProcessExit() {
    Recording& r = recording();
    if (r.active.load()) finishOutput(r, true);
}

}  // namespace

// Empties each ring into its file and flushes it. It is called from the writer thread, from
// finishOutput and from the console handler; writerLock lets one of them pop at a time. A record
// pushed after its ring has been passed waits for the next call. With final set, the header
// follows the rows, so its counts include them.
void drainOutput(Recording& r, bool final) {
    std::unique_lock<std::mutex> lock(r.writerLock, std::try_to_lock);
    // At the process's end the writer may have been stopped holding it.
    if (!lock.owns_lock()) {
        if (final) return;
        lock.lock();
    }
    // One check stands for all the files: openOutput leaves either all of them open or none, and
    // finishOutput clears them together.
    if (r.files[0] == nullptr) return;
#define QMX_DRAIN(member, file, columns)         \
    {                                            \
        FILE* f = r.files[stream_##member];      \
        decltype(r.member)::RecordType record{}; \
        while (r.member.pop(&record)) {          \
            writeRow(f, record);                 \
            ++g_written[stream_##member];        \
        }                                        \
        std::fflush(f);                          \
    }
    QMX_STREAMS(QMX_DRAIN)
#undef QMX_DRAIN
    if (final) writeHeader(r, true);
}

// Picks the folder, applies the settings, opens the files and starts the writer, in that order. On
// false no thread runs, active has not been set and no file is left open.
bool openOutput(Recording& r) {
    const std::filesystem::path directory = outputFolder();
    if (directory.empty()) {
        std::fprintf(stderr, "XR_APILAYER_QUANDELMORITEX_recorder: %s is not set; recording nothing\n",
                     kOutputVariable);
        return false;
    }
    // A recording is never overwritten: a folder that holds one already (a
    // later instance, or a run before) gets the new one in instance_<n>/.
    std::filesystem::path dir = directory;
    std::error_code error;
    // The header marks a folder as used. If the base folder and instance_2 both hold one, n
    // reaches 4 and the recording goes to instance_3. An error while checking counts as not
    // existing and ends the search.
    for (uint32_t n = 2; std::filesystem::exists(dir / kHeaderFile, error); ++n) {
        dir = directory / ("instance_" + std::to_string(n));
    }
    std::filesystem::create_directories(dir, error);
    r.directory = dir;
    // The limits are set before active is set and before the writer starts, so no drain is running
    // meanwhile.
    if (const char* ring = std::getenv(kRingVariable); ring != nullptr) {
        const size_t records = std::strtoull(ring, nullptr, 10);
#define QMX_LIMIT(member, file, columns) r.member.limit(records);
        QMX_STREAMS(QMX_LIMIT)
#undef QMX_LIMIT
    }
    r.flushMs = kFlushMs;
    if (const char* flush = std::getenv(kFlushVariable); flush != nullptr) {
        const long ms = std::strtol(flush, nullptr, 10);
        // Values outside 1 to 60000 keep the default: "250" gives 250 ms, while "0", "70000" and
        // "abc", which strtol reads as 0, change nothing.
        if (ms >= 1 && ms <= 60000) r.flushMs = static_cast<int>(ms);
    }
    bool opened = true;
#define QMX_OPEN(member, file, columns)                                         \
    r.files[stream_##member] = openFile(dir / file, "wb");                      \
    if (r.files[stream_##member] == nullptr) {                                  \
        opened = false;                                                         \
    } else {                                                                    \
        std::fprintf(r.files[stream_##member], "%s\n", columns);                \
        g_written[stream_##member] = 0;                                         \
    }
    // All the files are tried even after one fails; the block below then closes those that did
    // open.
    QMX_STREAMS(QMX_OPEN)
#undef QMX_OPEN
    if (!opened) {
        std::fprintf(stderr, "XR_APILAYER_QUANDELMORITEX_recorder: cannot write into %s; recording nothing\n",
                     printable(r.directory).c_str());
        for (FILE*& f : r.files) {
            if (f != nullptr) std::fclose(f);
            f = nullptr;
        }
        return false;
    }
    // Comes before the thread starts, so g_written needs no lock. It also marks the folder as
    // used, which sends a later openOutput to another one.
    writeHeader(r, false);
    // finishOutput leaves stop set, so it is cleared before the new thread first tests it. The
    // previous thread must have been joined or detached by now, since assigning over a joinable
    // std::thread ends the process.
    r.stop.store(false);
    r.active.store(true);
    r.writer = std::thread(writerLoop, &r);
    // The exit and signal hooks belong to the process, not to one recording, so later recordings
    // do not install them again.
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(atProcessExit);
#if defined(_WIN32)
        SetConsoleCtrlHandler(onConsoleControl, TRUE);
#else
        catchEndingSignals();
#endif
    }
    return true;
}

// The order matters: recording is switched off, the writer is stopped, unfinished frames are
// pushed, the rings are drained a last time and only then are the files closed.
void finishOutput(Recording& r, bool atExit) {
    r.active.store(false);
    {
        // The writer tests stop and starts waiting without releasing wakeLock in between. Setting
        // stop under the same lock means the notification cannot fall into that gap and leave the
        // writer asleep for a whole interval.
        std::lock_guard<std::mutex> lock(r.wakeLock);
        r.stop.store(true);
    }
    r.wake.notify_all();
    if (r.writer.joinable()) {
#if defined(_WIN32)
        // At the process's end Windows has stopped the writer already; a
        // join there would never return.
        if (atExit) {
            r.writer.detach();
        } else {
            r.writer.join();
        }
#else
        (void)atExit;
        r.writer.join();
#endif
    }
    // Frames waited and not ended go out as such.
    {
        // Must come before the last drain, which is what carries these records to the file. The
        // frame markers are reset so that a later recording does not start with frames of this
        // one.
        std::lock_guard<std::mutex> lock(r.frameLock);
        for (auto& pending : r.pending) {
            if (pending.used) r.frames.push(pending.record);
            pending.used = false;
        }
        r.lastWaited.store(kNoFrame);
        r.begun = kNoFrame;
    }
    drainOutput(r, true);
    // Closing under writerLock keeps another thread's drain from using a closed file; the null
    // pointers then make later drains return at once.
    std::lock_guard<std::mutex> lock(r.writerLock);
    for (FILE*& f : r.files) {
        if (f != nullptr) std::fclose(f);
        f = nullptr;
    }
}

}  // namespace qmx_recorder
