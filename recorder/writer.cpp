// The writer thread: empties the rings into one CSV file per stream every
// period and flushes them, keeps the JSON header beside them, and, with
// prediction on, makes the late locates. All file I/O of the layer happens
// here (or, at the end, on the thread that ends it).
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>

#include "openxr_shared/session_state_names.h"
#include "recorder/recorder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace qmx_recorder {
namespace {

#define QMX_LATE_COLUMNS "late_call_ns,late_result,late_flags,late_px,late_py,late_pz,late_qx,late_qy,late_qz,late_qw"

// The streams, in the order of Recording::files: member, file, column names.
#define QMX_STREAMS(X)                                                                                                               \
    X(poses, "poses.csv",                                                                                                            \
      "frame,time_ns,call_ns,hand,space,base,result,flags,px,py,pz,qx,qy,qz,qw,vflags,vx,vy,vz,wx,wy,wz," QMX_LATE_COLUMNS)          \
    X(views, "views.csv",                                                                                                            \
      "frame,time_ns,call_ns,base,result,view_flags,view,px,py,pz,qx,qy,qz,qw,fov_left,fov_right,fov_up,fov_down," QMX_LATE_COLUMNS) \
    X(frames, "frames.csv",                                                                                                          \
      "frame,display_time_ns,display_period_ns,should_render,wait_blocked_ns,app_frame_ns,wait_result,end_result,"                   \
      "layers")                                                                                                                      \
    X(states, "session_states.csv", "frame,time_ns,state")                                                                           \
    X(actions, "actions.csv", "frame,action,subaction,active,state,changed,last_change_time_ns")                                     \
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
constexpr uint32_t kMaxFolders = 100000;
// Rows held for their late locate at most; beyond, the oldest go out
// without one (a time asked far in the future would hold up the rest).
constexpr size_t kMaxHeldRows = 1 << 16;

// The second answer of a late locate, beside the record it belongs to.
struct LateAnswer {
    bool made = false;
    int64_t callNs = 0;
    int32_t result = 0;
    uint64_t flags = 0;
    uint32_t count = 1;
    ViewPose poses[kMaxViews] = {};
};
struct HeldPose {
    PoseRecord record;
    LateAnswer late;
};
struct HeldViews {
    ViewRecord record;
    LateAnswer late;
};

// The writer's own state, for the recording it writes.
struct WriterState {
    uint64_t written[kStreamCount] = {};
    std::deque<HeldPose> poses;
    std::deque<HeldViews> views;
    bool haveOffset = false;
    int64_t clockOffset = 0;  // XrTime minus the host clock
    bool headerSystem = false;
    uint32_t headerBaseSpaces = 0;
};
WriterState g_state;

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

// Creates `file` only if it is not there yet: a folder is claimed this way,
// so that of any number of applications starting at once one gets it.
enum class Claim { claimed, taken, failed };
Claim claimFile(const std::filesystem::path& file) {
#if defined(_WIN32)
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Claim::taken : Claim::failed;
    }
    CloseHandle(h);
#else
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? Claim::taken : Claim::failed;
    ::close(fd);
#endif
    return Claim::claimed;
}

// The folder itself, else the first instance_<n> in it not claimed yet; empty
// when none can be made.
std::filesystem::path claimFolder(const std::filesystem::path& top) {
    for (uint32_t n = 1; n <= kMaxFolders; ++n) {
        const std::filesystem::path dir = n == 1 ? top : top / ("instance_" + std::to_string(n));
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        switch (claimFile(dir / kHeaderFile)) {
            case Claim::claimed:
                return dir;
            case Claim::taken:
                continue;
            case Claim::failed:
                return {};
        }
    }
    return {};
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

// ---- rows

void writeFloats(FILE* f, const float* values, int count) {
    for (int i = 0; i < count; ++i) std::fprintf(f, ",%.9g", values[i]);
}

// A host clock reading as XrTime; nothing without a clock.
void writeCallTime(FILE* f, int64_t hostNs) {
    std::fputc(',', f);
    if (g_state.haveOffset) std::fprintf(f, "%" PRId64, hostNs + g_state.clockOffset);
}

void writeBase(FILE* f, int16_t baseId) {
    std::fputc(',', f);
    if (baseId >= 0) std::fprintf(f, "%d", baseId);
}

// The late columns: empty when no late locate was made; the position or the
// orientation "unavailable" when the late answer does not hold it valid.
void writeLate(FILE* f, const LateAnswer& late, uint32_t view) {
    if (!late.made) {
        std::fputs(",,,,,,,,,,", f);
        return;
    }
    writeCallTime(f, late.callNs);
    std::fprintf(f, ",%d", late.result);
    if (XR_FAILED(late.result) || view >= late.count) {
        std::fputs(",,,,,,,,", f);
        return;
    }
    std::fprintf(f, ",%" PRIu64, late.flags);
    const ViewPose& p = late.poses[view];
    // A view state's valid bits are a space location's.
    if ((late.flags & XR_SPACE_LOCATION_POSITION_VALID_BIT) != 0) {
        writeFloats(f, p.position, 3);
    } else {
        std::fputs(",unavailable,unavailable,unavailable", f);
    }
    if ((late.flags & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) != 0) {
        writeFloats(f, p.orientation, 4);
    } else {
        std::fputs(",unavailable,unavailable,unavailable,unavailable", f);
    }
}

void writeRow(FILE* f, const PoseRecord& p, const LateAnswer& late) {
    std::fprintf(f, "%" PRId64 ",%" PRId64, p.frame, p.time);
    writeCallTime(f, p.callNs);
    std::fprintf(f, ",%s,%s", handName(p.hand), spaceKindName(p.kind));
    writeBase(f, p.baseId);
    std::fprintf(f, ",%d,%" PRIu64, p.result, p.flags);
    writeFloats(f, p.position, 3);
    writeFloats(f, p.orientation, 4);
    if (p.hasVelocity) {
        std::fprintf(f, ",%" PRIu64, p.velocityFlags);
        writeFloats(f, p.linear, 3);
        writeFloats(f, p.angular, 3);
    } else {
        std::fputs(",,,,,,,", f);
    }
    writeLate(f, late, 0);
    std::fputc('\n', f);
}

// One row per view; one row of zeros for a call that returned none.
uint32_t writeRows(FILE* f, const ViewRecord& v, const LateAnswer& late) {
    const ViewPose none{};
    const uint32_t rows = v.count > 0 ? v.count : 1;
    for (uint32_t i = 0; i < rows; ++i) {
        std::fprintf(f, "%" PRId64 ",%" PRId64, v.frame, v.time);
        writeCallTime(f, v.callNs);
        writeBase(f, v.baseId);
        std::fprintf(f, ",%d,%" PRIu64 ",", v.result, v.flags);
        if (v.count > 0) std::fprintf(f, "%u", i);
        const ViewPose& pose = v.count > 0 ? v.views[i] : none;
        writeFloats(f, pose.position, 3);
        writeFloats(f, pose.orientation, 4);
        writeFloats(f, pose.fov, 4);
        writeLate(f, late, i);
        std::fputc('\n', f);
    }
    return rows;
}

void writeRow(FILE* f, const FrameRecord& r) {
    std::fprintf(f, "%" PRId64 ",%" PRId64 ",%" PRId64 ",%d,%" PRId64 ",", r.frame, r.displayTime, r.displayPeriod,
                 r.shouldRender, r.waitBlockedNs);
    if (r.appFrameNs >= 0) std::fprintf(f, "%" PRId64, r.appFrameNs);
    std::fprintf(f, ",%d,", r.waitResult);
    if (r.endResult <= 0) std::fprintf(f, "%d", r.endResult);
    std::fputc(',', f);
    if (r.layers >= 0) std::fprintf(f, "%d", r.layers);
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

void writeRow(FILE* f, const ActionRecord& a) {
    std::fprintf(f, "%" PRId64 ",", a.frame);
    writeField(f, a.action);
    std::fputc(',', f);
    writeField(f, a.subaction);
    std::fprintf(f, ",%d,%d,%d,%" PRId64 "\n", a.isActive, a.state, a.changed, a.lastChangeTime);
}

void writeRow(FILE* f, const ProfileRecord& p) {
    std::fprintf(f, "%" PRId64 ",%s,", p.frame, handName(p.hand));
    writeField(f, p.profile);
    std::fputc('\n', f);
}

// ---- the header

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

void jsonNames(FILE* f, const char (*names)[XR_MAX_API_LAYER_NAME_SIZE], uint32_t count) {
    std::fputc('[', f);
    for (uint32_t i = 0; i < count; ++i) {
        if (i > 0) std::fputs(", ", f);
        jsonString(f, names[i]);
    }
    std::fputc(']', f);
}

// Gives "major.minor.patch": XR_MAKE_VERSION(1, 0, 34) becomes "1.0.34".
std::string version(XrVersion v) {
    return std::to_string(XR_VERSION_MAJOR(v)) + "." + std::to_string(XR_VERSION_MINOR(v)) + "." +
           std::to_string(XR_VERSION_PATCH(v));
}

std::string referenceTypeName(XrReferenceSpaceType type) {
    switch (type) {
        case XR_REFERENCE_SPACE_TYPE_VIEW:
            return "VIEW";
        case XR_REFERENCE_SPACE_TYPE_LOCAL:
            return "LOCAL";
        case XR_REFERENCE_SPACE_TYPE_STAGE:
            return "STAGE";
        case XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT:
            return "UNBOUNDED_MSFT";
        case XR_REFERENCE_SPACE_TYPE_COMBINED_EYE_VARJO:
            return "COMBINED_EYE_VARJO";
        default:
            return std::to_string(static_cast<int64_t>(type));
    }
}

void writeBaseSpace(FILE* f, uint32_t id, const SpaceDescription& d) {
    std::fprintf(f, "    {\"id\": %u, \"kind\": ", id);
    if (d.origin == SpaceOrigin::other) {
        std::fputs("\"other\"}", f);
        return;
    }
    if (d.origin == SpaceOrigin::reference) {
        std::fputs("\"reference\", \"type\": ", f);
        jsonString(f, referenceTypeName(d.referenceType).c_str());
    } else {
        std::fputs("\"action\", \"action\": ", f);
        jsonString(f, d.action);
        std::fputs(", \"subaction\": ", f);
        jsonString(f, d.subaction);
    }
    const XrPosef& p = d.pose;
    std::fprintf(f, ", \"pose\": {\"position\": [%.9g, %.9g, %.9g], \"orientation\": [%.9g, %.9g, %.9g, %.9g]}}",
                 p.position.x, p.position.y, p.position.z, p.orientation.x, p.orientation.y, p.orientation.z,
                 p.orientation.w);
}

// What the header says of the application, the runtime and its system.
void writeIdentity(FILE* f, const Header& h) {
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
    std::fprintf(f, "  \"api_layers\": {\"before\": ");
    jsonNames(f, h.layersBefore, h.layersBeforeCount);
    std::fprintf(f, ", \"after\": ");
    jsonNames(f, h.layersAfter, h.layersAfterCount);
    std::fprintf(f, "},\n");
}

// How the recording was taken: its clock and its late locates.
void writeSettings(FILE* f, const Recording& r) {
    const char* clock = clockExtension(r.downstream.clock);
    if (clock != nullptr) {
        std::fprintf(f, "  \"clock\": \"%s\",\n  \"clock_enabled_by\": \"%s\",\n", clock,
                     r.downstream.clockByRecorder ? "recorder" : "application");
    } else {
        std::fprintf(f, "  \"clock\": null,\n  \"clock_enabled_by\": null,\n");
    }
    std::fprintf(f, "  \"prediction\": {\"enabled\": %s, \"delay_ms\": %" PRId64 "},\n",
                 r.prediction ? "true" : "false", r.predictionDelayNs / 1000000);
}

void writeHeader(Recording& r, bool complete) {
    const std::filesystem::path& dir = r.directory;
    const std::filesystem::path temporary = dir / (std::string(kHeaderFile) + ".new");
    FILE* f = openFile(temporary, "wb");
    if (f == nullptr) return;
    Header h;
    uint64_t untracked = 0;
    uint32_t baseSpaces = 0;
    {
        std::lock_guard<std::mutex> lock(r.setupLock);
        h = r.header;
        untracked = r.untracked;
        baseSpaces = r.baseSpaceCount;
        g_state.headerSystem = h.haveSystem;
        g_state.headerBaseSpaces = baseSpaces;
    }
    std::fprintf(f, "{\n  \"format\": 2,\n  \"layer\": \"%s\",\n", kLayerName);
    writeIdentity(f, h);
    writeSettings(f, r);
    std::fprintf(f, "  \"base_spaces\": [");
    for (uint32_t i = 0; i < baseSpaces; ++i) {
        std::fputs(i == 0 ? "\n" : ",\n", f);
        writeBaseSpace(f, i, r.baseSpaces[i]);  // entries are never changed once counted
    }
    std::fprintf(f, "%s],\n", baseSpaces > 0 ? "\n  " : "");
    std::fprintf(f, "  \"started_unix_s\": %" PRId64 ",\n  \"complete\": %s,\n  \"untracked\": %" PRIu64 ",\n",
                 h.startedUnixS, complete ? "true" : "false", untracked);
    std::fprintf(f, "  \"streams\": {");
    const char* separator = "\n";
#define QMX_STREAM_JSON(member, file, columns)                                                                    \
    std::fprintf(                                                                                                 \
        f, "%s    \"%s\": {\"file\": \"%s\", \"records\": %" PRIu64 ", \"dropped\": %" PRIu64 ", \"ring\": %zu}", \
        separator, #member, file, g_state.written[stream_##member], r.member.dropped(), r.member.capacity());     \
    separator = ",\n";
    QMX_STREAMS(QMX_STREAM_JSON)
#undef QMX_STREAM_JSON
    std::fprintf(f, "\n  }\n}\n");
    std::fclose(f);
    std::error_code ignored;
    std::filesystem::rename(temporary, dir / kHeaderFile, ignored);
}

// ---- late locates

// The runtime's present, as far as the frames tell: the start of the newest
// waited frame's display period (a runtime's wait returns about then; one of
// virtual time, as simxr's fast pacing, has no other present). Without a
// frame, the host clock's now.
XrTime presentTime(const Recording& r) {
    const XrTime frameClock = r.frameClock.load(std::memory_order_relaxed);
    if (frameClock != 0 || !g_state.haveOffset) return frameClock;
    return hostClockNs() + g_state.clockOffset;
}

// The newest time the late locates are due for: the delay before the
// present (the earliest time there is, when the present is not that far on).
XrTime dueBy(const Recording& r) {
    const XrTime now = presentTime(r);
    return now > r.predictionDelayNs ? now - r.predictionDelayNs : INT64_MIN;
}

void refreshClock(const Recording& r) {
    const Downstream& d = r.downstream;
    int64_t offset = 0;
    if (d.clock != ClockKind::none && clockOffset(d.instance, d.clock, d.convert, &offset)) {
        g_state.clockOffset = offset;
        g_state.haveOffset = true;
    }
}

// Whether a slot still holds the space a record named: a destroy moved its
// generation on. Under lateLock.
bool stillThere(const Recording& r, const SpaceRef& ref) {
    const SpaceSlot& slot = r.spaceTable[ref.slot];
    return slot.handle.load(std::memory_order_relaxed) == ref.handle &&
           slot.generation.load(std::memory_order_relaxed) == ref.generation;
}

ViewPose viewPose(const XrPosef& pose) {
    return ViewPose{{pose.position.x, pose.position.y, pose.position.z},
                    {pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w},
                    {}};
}

void locateLate(Recording& r, HeldPose& held) {
    const PoseRecord& p = held.record;
    if (XR_FAILED(p.result) || p.baseId < 0) return;
    std::lock_guard<std::mutex> lock(r.lateLock);
    if (!stillThere(r, p.space) || !stillThere(r, p.base)) return;
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    LateAnswer& late = held.late;
    late.made = true;
    late.callNs = hostClockNs();
    late.result = r.downstream.locateSpace(p.space.handle, p.base.handle, p.time, &location);
    late.flags = location.locationFlags;
    late.poses[0] = viewPose(location.pose);
}

void locateLate(Recording& r, HeldViews& held) {
    const ViewRecord& v = held.record;
    if (XR_FAILED(v.result) || v.baseId < 0 || v.count == 0) return;
    std::lock_guard<std::mutex> lock(r.lateLock);
    if (r.sessionEpoch.load(std::memory_order_relaxed) != v.sessionEpoch || !stillThere(r, v.base)) return;
    XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
    info.viewConfigurationType = v.configuration;
    info.displayTime = v.time;
    info.space = v.base.handle;
    XrViewState state{XR_TYPE_VIEW_STATE};
    XrView views[kMaxViews];
    for (XrView& view : views) view = XrView{XR_TYPE_VIEW};
    LateAnswer& late = held.late;
    late.made = true;
    late.callNs = hostClockNs();
    late.result = r.downstream.locateViews(v.session, &info, &state, kMaxViews, &late.count, views);
    late.flags = state.viewStateFlags;
    late.count = std::min(late.count, kMaxViews);
    for (uint32_t i = 0; i < late.count; ++i) late.poses[i] = viewPose(views[i].pose);
}

// Each returns the rows it wrote.
uint32_t writeHeld(FILE* f, const HeldPose& held) {
    writeRow(f, held.record, held.late);
    return 1;
}
uint32_t writeHeld(FILE* f, const HeldViews& held) { return writeRows(f, held.record, held.late); }

bool runtimeMayBeAsked(Drain drain) { return drain == Drain::periodic || drain == Drain::closing; }

// Writes the held rows in order, each once its time lies the delay in the
// past and its late locate is made; `all`: the rest too, located late
// where `runtime` still answers and their time is due, else without.
template <typename Held>
void settle(Recording& r, std::deque<Held>& held, FILE* f, uint64_t& written, bool runtime, bool all) {
    const XrTime due = runtime ? dueBy(r) : INT64_MIN;
    while (!held.empty()) {
        Held& first = held.front();
        const bool isDue = runtime && first.record.time <= due;
        if (!isDue && !all && held.size() <= kMaxHeldRows) break;
        if (isDue && !first.late.made) locateLate(r, first);
        written += writeHeld(f, first);
        held.pop_front();
    }
}

// Takes the records waiting in the ring into the held rows, each once.
template <typename Held, typename Records>
void holdRecords(Records& ring, std::deque<Held>& held) {
    typename Records::RecordType record{};
    while (ring.pop(&record)) held.push_back({record, {}});
}

// The late locates due among the held rows, the rows left for the writer.
template <typename Held>
void locateDue(Recording& r, std::deque<Held>& held) {
    const XrTime due = dueBy(r);
    for (Held& h : held) {
        if (h.record.time > due) break;
        if (!h.late.made) locateLate(r, h);
    }
}

// A stream with late columns: written as it comes without prediction, else
// held until its late locates are made.
template <typename Held, typename Records>
void drainHeld(Recording& r, Records& ring, std::deque<Held>& held, StreamIndex stream, Drain drain) {
    FILE* f = r.files[stream];
    uint64_t& written = g_state.written[stream];
    if (!r.prediction) {
        typename Records::RecordType record{};
        while (ring.pop(&record)) written += writeHeld(f, Held{record, {}});
        return;
    }
    holdRecords(ring, held);
    settle(r, held, f, written, runtimeMayBeAsked(drain), drain != Drain::periodic);
}

void writerLoop(Recording* r) {
    const int periodMs = r->prediction ? std::min(r->flushMs, kLateLocateMs) : r->flushMs;
    std::unique_lock<std::mutex> lock(r->wakeLock);
    while (!r->stop.load()) {
        r->wake.wait_for(lock, std::chrono::milliseconds(periodMs));
        if (r->stop.load()) break;
        drainOutput(*r, Drain::periodic);
#if !defined(_WIN32)
        // A signal that would have ended the process: everything is written
        // out first, then it ends the process as it would have.
        if (const int signal = r->interrupted.load(); signal != 0) {
            drainOutput(*r, Drain::final);
            ::signal(signal, SIG_DFL);
            ::raise(signal);
        }
#endif
    }
}

#if defined(_WIN32)
BOOL WINAPI onConsoleControl(DWORD) {
    // Runs on a thread of its own; the default handler after it ends the
    // process, so everything so far is written out now, after whatever the
    // writer is in the middle of.
    Recording& r = recording();
    if (r.active.load()) drainOutput(r, Drain::interrupted);
    return FALSE;
}
#else
// The recording ends at the signal: what the application does between it and
// the process's end is not recorded, so the files hold everything up to it.
void onSignal(int signal) {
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

void atProcessExit() {
    Recording& r = recording();
    if (r.active.load()) finishOutput(r, true, false);
}

// The settings the environment gives a recording.
void readSettings(Recording& r) {
    if (const char* ring = std::getenv(kRingVariable); ring != nullptr) {
        const size_t records = std::strtoull(ring, nullptr, 10);
#define QMX_LIMIT(member, file, columns) r.member.limit(records);
        QMX_STREAMS(QMX_LIMIT)
#undef QMX_LIMIT
    }
    r.flushMs = kFlushMs;
    if (const char* flush = std::getenv(kFlushVariable); flush != nullptr) {
        const long ms = std::strtol(flush, nullptr, 10);
        if (ms >= 1 && ms <= 60000) r.flushMs = static_cast<int>(ms);
    }
    const char* prediction = std::getenv(kPredictionVariable);
    r.prediction = prediction != nullptr && std::strcmp(prediction, "1") == 0;
    long delayMs = kPredictionDelayMs;
    if (const char* delay = std::getenv(kPredictionDelayVariable); delay != nullptr) {
        const long ms = std::strtol(delay, nullptr, 10);
        if (ms >= 1 && ms <= kMaxPredictionDelayMs) delayMs = ms;
    }
    r.predictionDelayNs = static_cast<int64_t>(delayMs) * 1000000;
}

bool openFiles(Recording& r) {
    bool opened = true;
#define QMX_OPEN(member, file, columns)                            \
    r.files[stream_##member] = openFile(r.directory / file, "wb"); \
    if (r.files[stream_##member] == nullptr) {                     \
        opened = false;                                            \
    } else {                                                       \
        std::fprintf(r.files[stream_##member], "%s\n", columns);   \
    }
    QMX_STREAMS(QMX_OPEN)
#undef QMX_OPEN
    if (opened) return true;
    for (FILE*& f : r.files) {
        if (f != nullptr) std::fclose(f);
        f = nullptr;
    }
    return false;
}

}  // namespace

bool outputRequested() { return !outputFolder().empty(); }

void makeDueLateLocates(Recording& r) {
    std::lock_guard<std::mutex> lock(r.writerLock);
    if (r.files[0] == nullptr || !r.prediction) return;
    holdRecords(r.poses, g_state.poses);
    holdRecords(r.views, g_state.views);
    locateDue(r, g_state.poses);
    locateDue(r, g_state.views);
}

void drainOutput(Recording& r, Drain drain) {
    std::unique_lock<std::mutex> lock(r.writerLock, std::try_to_lock);
    // At the process's end the writer may have been stopped holding it.
    if (!lock.owns_lock()) {
        if (drain == Drain::final) return;
        lock.lock();
    }
    if (r.files[0] == nullptr) return;
    if (runtimeMayBeAsked(drain)) refreshClock(r);
    {
        // The rows about to be written may name a base space or the
        // system the header on disk does not have yet.
        std::unique_lock<std::mutex> setup(r.setupLock);
        const bool stale = r.header.haveSystem != g_state.headerSystem || r.baseSpaceCount != g_state.headerBaseSpaces;
        setup.unlock();
        if (stale) writeHeader(r, false);
    }
#define QMX_DRAIN(member, file, columns)         \
    {                                            \
        FILE* f = r.files[stream_##member];      \
        decltype(r.member)::RecordType record{}; \
        while (r.member.pop(&record)) {          \
            writeRow(f, record);                 \
            ++g_state.written[stream_##member];  \
        }                                        \
    }
    QMX_DRAIN(frames, , )
    QMX_DRAIN(states, , )
    QMX_DRAIN(actions, , )
    QMX_DRAIN(profiles, , )
#undef QMX_DRAIN
    drainHeld(r, r.poses, g_state.poses, stream_poses, drain);
    drainHeld(r, r.views, g_state.views, stream_views, drain);
    for (FILE* f : r.files) std::fflush(f);
    if (drain != Drain::periodic) writeHeader(r, true);
}

bool openOutput(Recording& r) {
    const std::filesystem::path top = outputFolder();
    if (top.empty()) {
        std::fprintf(stderr, "%s: %s is not set; recording nothing\n", kLayerName, kOutputVariable);
        return false;
    }
    // A recording is never overwritten, and never shared with another one
    // started at the same moment.
    r.directory = claimFolder(top);
    if (r.directory.empty()) {
        std::fprintf(stderr, "%s: cannot make a recording folder in %s; recording nothing\n", kLayerName,
                     printable(top).c_str());
        return false;
    }
    readSettings(r);
    if (!openFiles(r)) {
        std::fprintf(stderr, "%s: cannot write into %s; recording nothing\n", kLayerName,
                     printable(r.directory).c_str());
        return false;
    }
    g_state = WriterState{};
#define QMX_RESET(member, file, columns) r.member.resetDropped();
    QMX_STREAMS(QMX_RESET)
#undef QMX_RESET
    refreshClock(r);
    writeHeader(r, false);
    r.stop.store(false);
    r.active.store(true);
    r.writer = std::thread(writerLoop, &r);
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

void finishOutput(Recording& r, bool atExit, bool runtimeAlive) {
    r.active.store(false);
    {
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
        std::lock_guard<std::mutex> lock(r.frameLock);
        for (auto& pending : r.pending) {
            if (pending.used) r.frames.push(pending.record);
            pending.used = false;
        }
        r.lastWaited.store(kNoFrame);
        r.begun = kNoFrame;
    }
    drainOutput(r, runtimeAlive ? Drain::closing : Drain::final);
    std::lock_guard<std::mutex> lock(r.writerLock);
    for (FILE*& f : r.files) {
        if (f != nullptr) std::fclose(f);
        f = nullptr;
    }
}

}  // namespace qmx_recorder
