/*
 * Turns a recorder's output folder into tables of text cells and checks them against a frame log.
 * readRecording loads the JSON header and six CSV files; expectRowsAsLogged then walks the log in
 * order, counting up the row each logged entry should fill, and hands each pair to the pose or
 * view comparison. Cells stay text until a comparison converts them, so an empty cell can still be
 * told from a zero. Call times are checked against the runtime's time for the preceding call,
 * which is carried along the walk. The last function builds the environment that loads the
 * recording layer.
 */
#include "tests/support/recording.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "tests/support/session_run.h"
#include "tests/support/temp_dir.h"

namespace qmx_test {

namespace {

// Starts with one empty cell, so a trailing comma yields a last empty cell. Quotes switch the
// state and do not enter the cell: `a,"b,""c"""` gives the two cells `a` and `b,"c"`.
std::vector<std::string> splitCsvLine(const std::string& line) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A doubled quote inside quotes stands for one. It has to be tested before the closing
            // quote, and the extra step of `i` keeps its second half from ending the cell.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cells.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

}  // namespace

// `row` must exist. A row too short for the column gives the same empty text as an unknown column,
// and the static string lets both cases return a reference that outlives the call.
const std::string& CsvTable::at(size_t row, const std::string& column) const {
    static const std::string none;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == column) return i < rows[row].size() ? rows[row][i] : none;
    }
    return none;
}

CsvTable readCsv(const std::string& file) {
    CsvTable table;
    std::string text = readText(file);
    // Every row ends with its line end: what follows the last one is a row
    // a crash cut short, as the report tool reads it too.
    const size_t lastEnd = text.rfind('\n');
    // For "a,b\n1,2\n3" the last line end is at 7, so 8 characters stay and the lone 3 is dropped.
    // Text without a line end becomes empty and gives a table without columns.
    text.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) return table;
    table.columns = splitCsvLine(line);
    while (std::getline(in, line)) {
        if (!line.empty()) table.rows.push_back(splitCsvLine(line));
    }
    return table;
}

Recording readRecording(const std::string& directory) {
    Recording r;
    // The last argument turns exceptions off: bad text gives a discarded value, which the next
    // line makes null so that callers have one case to test.
    r.header = nlohmann::json::parse(readText(directory + "/recording.json"), nullptr, false);
    if (r.header.is_discarded()) r.header = nullptr;
    r.poses = readCsv(directory + "/poses.csv");
    r.views = readCsv(directory + "/views.csv");
    r.frames = readCsv(directory + "/frames.csv");
    r.states = readCsv(directory + "/session_states.csv");
    r.actions = readCsv(directory + "/actions.csv");
    r.profiles = readCsv(directory + "/profiles.csv");
    return r;
}

nlohmann::json baseSpaceOfLabel(const std::string& label) {
    // These whole numbers still equal 0.0 and 1.0 in a parsed header, as nlohmann compares numbers
    // by value across integer and floating types.
    const nlohmann::json identity = {{"position", {0, 0, 0}}, {"orientation", {0, 0, 0, 1}}};
    for (const char* type : {"stage", "local", "view"}) {
        if (label != type) continue;
        std::string name = type;
        // std::toupper is undefined for negative values, which a plain char can hold, hence the
        // cast to unsigned char first.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return {{"kind", "reference"}, {"type", name}, {"pose", identity}};
    }
    return {{"kind", "action"}, {"action", label}, {"subaction", ""}, {"pose", identity}};
}

nlohmann::json baseSpaceOfRow(const Recording& recording, const CsvTable& table, size_t row) {
    const std::string& id = table.at(row, "base");
    // The empty cell is ruled out before std::stoi, which throws on text without a number.
    if (id.empty() || !recording.header.is_object() || !recording.header["base_spaces"].is_array()) return nullptr;
    for (const nlohmann::json& entry : recording.header["base_spaces"]) {
        if (entry["id"] == std::stoi(id)) {
            // A copy, because the header is const and the id has to go: baseSpaceOfLabel gives
            // none, so equality would fail with it.
            nlohmann::json described = entry;
            described.erase("id");
            return described;
        }
    }
    return nullptr;
}

// With `previous` 1000000 and `reached` 1500000, a call at 1450000 passes and counts as close,
// being 50000 ns away; one at 1000000 is a fault, as it must be strictly later. Faulty times
// return before the count.
std::string callTimeFault(const CsvTable& table, size_t row, int64_t previous, int64_t reached, size_t* close) {
    const std::string& cell = table.at(row, "call_ns");
    if (cell.empty()) return "no call time";
    const int64_t called = std::stoll(cell);
    if (called > reached) return "call_ns " + cell + " after the runtime took the call at " + std::to_string(reached);
    if (called <= previous) {
        return "call_ns " + cell + " before the runtime took the call before it at " + std::to_string(previous);
    }
    if (reached - called <= 100000) ++*close;
    return "";
}

namespace {

// An empty or non-numeric cell reads as 0 and does not throw.
long long cellInt(const CsvTable& t, size_t row, const char* column) {
    return std::strtoll(t.at(row, column).c_str(), nullptr, 10);
}

void expectFloats(const CsvTable& t, size_t row, const std::vector<const char*>& columns, const nlohmann::json& values,
                  const char* what) {
    // Checked before the loop so that values[i] stays in range. A mismatch leaves only this
    // helper; the caller goes on with its other columns.
    ASSERT_EQ(values.size(), columns.size()) << what;
    for (size_t i = 0; i < columns.size(); ++i) {
        // Both sides are narrowed to float and compared exactly, so a cell must carry enough
        // digits to give back the same float.
        EXPECT_EQ(std::strtof(t.at(row, columns[i]).c_str(), nullptr), values[i].get<float>())
            << what << " " << columns[i];
    }
}

// The call time of a row: between the runtime's taking of the call before
// and of its own with a clock; none without.
void expectCallTime(const Recording& rec, const CsvTable& t, size_t row, int64_t* previous,
                    const nlohmann::json& logged, size_t* close) {
    if (rec.header["clock"].is_null()) {
        EXPECT_EQ(t.at(row, "call_ns"), "") << "a call time without a clock";
        return;
    }
    const int64_t reached = logged["call_time"].get<int64_t>();
    // `previous` moves on to the runtime's own time even after a fault, so one bad call time does
    // not make the next row fail too.
    EXPECT_EQ(callTimeFault(t, row, *previous, reached, close), "");
    *previous = reached;
}

void expectPoseAsLogged(const Recording& rec, size_t row, const nlohmann::json& line, const nlohmann::json& l) {
    const CsvTable& t = rec.poses;
    EXPECT_EQ(cellInt(t, row, "frame"), line["frame"].get<long long>());
    EXPECT_EQ(cellInt(t, row, "time_ns"), l["time"].get<long long>());
    EXPECT_EQ(t.at(row, "hand"), l["hand"]);
    EXPECT_EQ(baseSpaceOfRow(rec, t, row), baseSpaceOfLabel(l["base"]));
    EXPECT_EQ(cellInt(t, row, "flags"), l["flags"].get<long long>());
    expectFloats(t, row, {"px", "py", "pz"}, l["position"], "position");
    expectFloats(t, row, {"qx", "qy", "qz", "qw"}, l["orientation"], "orientation");
    if (l.contains("velocity")) {
        EXPECT_EQ(cellInt(t, row, "vflags"), l["velocity"]["flags"].get<long long>());
        expectFloats(t, row, {"vx", "vy", "vz"}, l["velocity"]["linear"], "linear velocity");
        expectFloats(t, row, {"wx", "wy", "wz"}, l["velocity"]["angular"], "angular velocity");
    } else {
        for (const char* column : {"vflags", "vx", "vy", "vz", "wx", "wy", "wz"}) {
            // Compared as text, since cellInt would read an empty cell as 0 and hide the
            // difference.
            EXPECT_EQ(t.at(row, column), "") << column << ": no velocity was chained";
        }
    }
}

void expectViewAsLogged(const Recording& rec, size_t row, size_t eye, const nlohmann::json& line,
                        const nlohmann::json& v) {
    const CsvTable& t = rec.views;
    EXPECT_EQ(cellInt(t, row, "frame"), line["frame"].get<long long>());
    EXPECT_EQ(cellInt(t, row, "time_ns"), v["time"].get<long long>());
    EXPECT_EQ(baseSpaceOfRow(rec, t, row), baseSpaceOfLabel(v["base"]));
    EXPECT_EQ(cellInt(t, row, "view_flags"), v["flags"].get<long long>());
    // Frame, time, base and flags belong to the whole locate and repeat on each eye's row; only
    // the pose and field of view come from entry `eye`.
    EXPECT_EQ(cellInt(t, row, "view"), static_cast<long long>(eye));
    const nlohmann::json& pose = v["views"][eye];
    expectFloats(t, row, {"px", "py", "pz"}, pose["position"], "position");
    expectFloats(t, row, {"qx", "qy", "qz", "qw"}, pose["orientation"], "orientation");
    expectFloats(t, row, {"fov_left", "fov_right", "fov_up", "fov_down"}, pose["fov"], "fov");
}

}  // namespace

// The expected row is a running count over the whole log: two frames with two hand locates each
// use pose rows 0 to 3. Rows beyond the returned counts are not looked at.
RowsAsLogged expectRowsAsLogged(const Recording& rec, const std::vector<nlohmann::json>& log) {
    RowsAsLogged compared;
    int64_t previous = 0;
    for (const nlohmann::json& line : log) {
        for (const nlohmann::json& l : line["locates"]) {
            if (!l.contains("hand")) continue;  // only hands' spaces are recorded
            const size_t row = compared.poses++;
            SCOPED_TRACE("pose row " + std::to_string(row));
            // Stops here because at() needs an existing row, and the later entries would have none
            // either.
            if (row >= rec.poses.rows.size()) {
                ADD_FAILURE() << "frame " << line["frame"] << ": a locate of the log has no row";
                return compared;
            }
            expectPoseAsLogged(rec, row, line, l);
            compared.velocities += l.contains("velocity") ? 1 : 0;
            expectCallTime(rec, rec.poses, row, &previous, l, &compared.closePoseCalls);
        }
    }
    // Poses and views are timed as separate sequences, so the first view may come earlier than the
    // last pose.
    previous = 0;
    for (const nlohmann::json& line : log) {
        for (const nlohmann::json& v : line["views"]) {
            for (size_t eye = 0; eye < v["views"].size(); ++eye) {
                const size_t row = compared.views++;
                SCOPED_TRACE("view row " + std::to_string(row));
                if (row >= rec.views.rows.size()) {
                    ADD_FAILURE() << "frame " << line["frame"] << ": a view of the log has no row";
                    return compared;
                }
                expectViewAsLogged(rec, row, eye, line, v);
                // The eyes of one locate share a call. Checking the second would fail, as
                // `previous` has by then moved to that call's own time.
                if (eye == 0) expectCallTime(rec, rec.views, row, &previous, v, &compared.closeViewCalls);
            }
        }
    }
    return compared;
}

std::vector<std::pair<std::string, std::string>> recorderEnvironment(const std::string& layerDirectory,
                                                                     const std::string& output, bool validation,
                                                                     const std::string& separator) {
    std::string layers = kRecorderLayer;
    if (validation) layers += separator + kXrValidationLayer;
    std::vector<std::pair<std::string, std::string>> environment = {
        {"XR_ENABLE_API_LAYERS", layers},
        {"QMX_RECORDER_DIR", output},
    };
    if (!layerDirectory.empty()) {
        // The variable replaces the loader's usual search folders, so the system's manifests are
        // added for the validation layer to be found.
        environment.emplace_back("XR_API_LAYER_PATH", layerDirectory + ":" + kSystemXrLayerManifests);
    }
    return environment;
}

}  // namespace qmx_test
