#include "replay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace simxr {

namespace {

constexpr uint64_t kOrientationValid = 0x1;
constexpr uint64_t kLocatedBits = kOrientationValid | 0x2;  // orientation and position valid

// Splits at plain commas, with no notion of quotes.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, ',')) out.push_back(cell);
    // getline yields nothing after a final comma, so "a,b," would give two cells; the third, empty
    // one is added here to keep the count equal to the header's.
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

// Column positions by name, from a CSV file's first line.
struct Columns {
    std::vector<std::string> names;
    // Gives -1 for a missing name, which must be ruled out before the result indexes a row.
    int operator[](const char* name) const {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return static_cast<int>(i);
        }
        return -1;
    }
};

bool readTable(const std::string& file, Columns& columns, std::vector<std::vector<std::string>>& rows) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    // A CRLF file leaves the carriage return on the line, where it would become part of the last
    // column's name or value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    columns.names = cells(line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) rows.push_back(cells(line));
    }
    return true;
}

// The whole cell must be a finite number: "1.5x", an empty cell and "nan" all fail. `value` is
// overwritten even then.
bool toNumber(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
}

// The columns a file must have, by name, in the order asked; the first one
// missing is named with its file.
bool findColumns(const Columns& columns, std::initializer_list<const char*> names, const std::string& file,
                 std::vector<int>& out, std::string& error) {
    for (const char* name : names) {
        out.push_back(columns[name]);
        if (out.back() < 0) {
            error = file + " has no column " + name;
            return false;
        }
    }
    return true;
}

// A list of names for a message: "a", "b".
std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "\"" : ", \"") + name + "\"";
    return out;
}

// A recording's two tables and where the replay's columns lie in them.
struct Tables {
    std::vector<std::vector<std::string>> frames, poses;
    size_t poseCells = 0;  // the columns of poses.csv: a shorter row was cut short by a crash
    int displayTime = -1;
    // time_ns, hand, space, result, flags, px py pz, qx qy qz qw.
    std::vector<int> columns;
    int base = -1;  // none in recordings made before base spaces were recorded
};

bool readTables(const std::string& recording, Tables& t, std::string& error) {
    Columns frameColumns, poseColumns;
    if (!readTable(recording + "/frames.csv", frameColumns, t.frames) || t.frames.empty()) {
        error = "no frames in " + recording + "/frames.csv";
        return false;
    }
    if (!readTable(recording + "/poses.csv", poseColumns, t.poses)) {
        error = "cannot read " + recording + "/poses.csv";
        return false;
    }
    std::vector<int> frameColumn;
    if (!findColumns(frameColumns, {"display_time_ns"}, recording + "/frames.csv", frameColumn, error) ||
        !findColumns(poseColumns,
                     {"time_ns", "hand", "space", "result", "flags", "px", "py", "pz", "qx", "qy", "qz", "qw"},
                     recording + "/poses.csv", t.columns, error)) {
        return false;
    }
    t.displayTime = frameColumn[0];
    t.poseCells = poseColumns.names.size();
    t.base = poseColumns["base"];
    return true;
}

// The sample of a row of poses.csv and its hand (0 or 1), timed from
// `origin`; false when the row is not a pose.
bool sampleOf(const std::vector<std::string>& row, const std::vector<int>& columns, int64_t origin, ReplaySample& s,
              int& hand) {
    hand = row[columns[1]] == "left" ? 0 : row[columns[1]] == "right" ? 1 : -1;
    double values[10];
    bool numbers = true;
    for (int i = 0; i < 10; ++i) numbers = numbers && toNumber(row[columns[i == 0 ? 0 : i + 2]], values[i]);
    if (hand < 0 || !numbers) return false;
    s.time = std::strtoll(row[columns[0]].c_str(), nullptr, 10) - origin;
    const uint64_t flags = std::strtoull(row[columns[4]].c_str(), nullptr, 10);
    s.tracked = values[1] >= 0 && (flags & kLocatedBits) == kLocatedBits;
    s.orientationValid = values[1] >= 0 && (flags & kOrientationValid) != 0;
    for (int i = 0; i < 3; ++i) s.position[i] = static_cast<float>(values[3 + i]);
    for (int i = 0; i < 4; ++i) s.orientation[i] = static_cast<float>(values[6 + i]);
    // What is not valid carries nothing worth keeping.
    if (!s.tracked) std::fill(std::begin(s.position), std::end(s.position), 0.0f);
    if (!s.orientationValid) {
        std::fill(std::begin(s.orientation), std::end(s.orientation), 0.0f);
        s.orientation[3] = 1.0f;
    }
    return true;
}

// Whether the recording holds what the request names, by the spaces of its
// poses and the base spaces of the requested space's; what the scenario
// names is not there, the error says what is.
bool holdsRequested(const ReplayRequest& request, const std::set<std::string>& spaces,
                    const std::set<std::string>& bases, ReplayError& error) {
    const std::string& space = request.space;
    const std::string base = request.base ? std::to_string(*request.base) : "";
    if (spaces.count(space) == 0) {
        error = {"space", "the recording holds no \"" + space + "\" poses (" +
                              (spaces.empty() ? "none at all" : "only " + listed(spaces)) + ")"};
        return false;
    }
    if (request.base && bases.count(base) == 0) {
        error = {"base", "the recording holds no \"" + space + "\" poses in base space " + base + " (only in " +
                             listed(bases) + ")"};
        return false;
    }
    if (!request.base && bases.size() > 1) {
        // Poses of one hand in several spaces at once would be played as one
        // stream jumping between them.
        error = {"base", "the recording's \"" + space + "\" poses are in several base spaces (" + listed(bases) +
                             "): name one of the ids of recording.json's base_spaces"};
        return false;
    }
    return true;
}

}  // namespace

std::optional<Replay> loadReplay(const ReplayRequest& request, ReplayError& error) {
    Tables t;
    error.field = "recording";
    if (!readTables(request.recording, t, error.problem)) return std::nullopt;
    if (request.base && t.base < 0) {
        error = {"base", "the recording names no base spaces"};
        return std::nullopt;
    }
    const int64_t origin = std::strtoll(t.frames[0][t.displayTime].c_str(), nullptr, 10);
    const std::string base = request.base ? std::to_string(*request.base) : "";
    Replay replay;
    replay.request = request;
    std::set<std::string> spaces, bases;  // those the recording holds, and the bases of the space's poses
    for (size_t r = 0; r < t.poses.size(); ++r) {
        const auto& row = t.poses[r];
        if (row.size() < t.poseCells) continue;  // cut short by a crash
        spaces.insert(row[t.columns[2]]);
        if (row[t.columns[2]] != request.space) continue;
        if (t.base >= 0) {
            bases.insert(row[t.base]);
            if (request.base && row[t.base] != base) continue;
        }
        ReplaySample s;
        int hand = -1;
        if (!sampleOf(row, t.columns, origin, s, hand)) {
            error.problem = "poses.csv line " + std::to_string(r + 2) + " is not a pose";
            return std::nullopt;
        }
        std::vector<ReplaySample>& track = replay.hands[hand];
        // Several locates at one time (one per frame and base space): the last counts.
        if (!track.empty() && track.back().time == s.time) {
            track.back() = s;
        } else {
            track.push_back(s);
        }
    }
    if (!holdsRequested(request, spaces, bases, error)) return std::nullopt;
    for (auto& track : replay.hands) {
        std::stable_sort(track.begin(), track.end(),
                         [](const ReplaySample& a, const ReplaySample& b) { return a.time < b.time; });
    }
    return replay;
}

std::optional<ReplaySample> replayAt(const Replay& replay, int hand, int64_t time) {
    const std::vector<ReplaySample>& track = replay.hands[hand];
    if (track.empty()) return std::nullopt;
    const auto after =
        std::upper_bound(track.begin(), track.end(), time, [](int64_t t, const ReplaySample& s) { return t < s.time; });
    if (after == track.begin()) return track.front();
    const ReplaySample& a = *(after - 1);
    if (after == track.end() || !a.tracked || !after->tracked) return a;
    const ReplaySample& b = *after;
    const double f = static_cast<double>(time - a.time) / static_cast<double>(b.time - a.time);
    ReplaySample s = a;
    s.time = time;
    for (int i = 0; i < 3; ++i) {
        s.position[i] = static_cast<float>(a.position[i] + (static_cast<double>(b.position[i]) - a.position[i]) * f);
    }
    // Normalised linear blend of the orientations, along the shorter way.
    double dot = 0;
    for (int i = 0; i < 4; ++i) dot += static_cast<double>(a.orientation[i]) * b.orientation[i];
    const double sign = dot < 0 ? -1.0 : 1.0;
    double q[4], norm = 0;
    for (int i = 0; i < 4; ++i) {
        q[i] = a.orientation[i] + (sign * b.orientation[i] - a.orientation[i]) * f;
        norm += q[i] * q[i];
    }
    norm = std::sqrt(norm);
    for (int i = 0; i < 4; ++i) q[i] /= norm;
    for (int i = 0; i < 4; ++i) s.orientation[i] = static_cast<float>(q[i]);
    // The rates of the blend: the straight line's, and the angular velocity
    // w = 2 (dq/dt) q* of the normalised quaternion, dq/df = (d - q (q.d)) / |n|.
    const double seconds = static_cast<double>(b.time - a.time) / 1e9;
    for (int i = 0; i < 3; ++i) {
        s.velocity[i] = static_cast<float>((static_cast<double>(b.position[i]) - a.position[i]) / seconds);
    }
    double d[4], qd = 0;
    for (int i = 0; i < 4; ++i) {
        d[i] = sign * b.orientation[i] - a.orientation[i];
        qd += q[i] * d[i];
    }
    double dq[4];
    for (int i = 0; i < 4; ++i) dq[i] = (d[i] - q[i] * qd) / norm / seconds;
    // Vector part of 2 * dq * conj(q), quaternions as (x, y, z, w).
    const double cx = -q[0], cy = -q[1], cz = -q[2], cw = q[3];
    s.angularVelocity[0] = static_cast<float>(2 * (dq[3] * cx + dq[0] * cw + dq[1] * cz - dq[2] * cy));
    s.angularVelocity[1] = static_cast<float>(2 * (dq[3] * cy - dq[0] * cz + dq[1] * cw + dq[2] * cx));
    s.angularVelocity[2] = static_cast<float>(2 * (dq[3] * cz + dq[0] * cy - dq[1] * cx + dq[2] * cw));
    // On a sample's own time, the sample as it was recorded, moving as the
    // line after it does.
    if (a.time == time) {
        std::copy(std::begin(a.position), std::end(a.position), s.position);
        std::copy(std::begin(a.orientation), std::end(a.orientation), s.orientation);
    }
    return s;
}

}  // namespace simxr
