// Reading what the recording layer wrote (a folder of CSV files and a JSON
// header), and the environment that puts the layer into a run.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qmx_test {

// The recording layer, by the name the build gives it.
inline constexpr const char* kRecorderLayer = QMX_RECORDER_LAYER_NAME;

struct CsvTable {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    // The cell of `row` under `column`; empty when there is no such column.
    const std::string& at(size_t row, const std::string& column) const;
};
CsvTable readCsv(const std::string& file);

struct Recording {
    nlohmann::json header;  // null when the header is missing or not JSON
    CsvTable poses, views, frames, states, actions, profiles;
};
Recording readRecording(const std::string& directory);

// How a recording's header lists the base space that simxr's frame log
// calls `label` ("stage", "local", "view", or an action's name), without its
// id; and the header's entry for the base a row names (null for none).
nlohmann::json baseSpaceOfLabel(const std::string& label);
nlohmann::json baseSpaceOfRow(const Recording& recording, const CsvTable& table, size_t row);

// What is wrong with a row's call_ns ("" when nothing): it must lie after
// the runtime took the call before it (`previous`) and no later than the
// runtime took its own (`reached`), on the runtime's clock. `*close` counts
// those within 0.1 ms of `reached`.
std::string callTimeFault(const CsvTable& table, size_t row, int64_t previous, int64_t reached, size_t* close);

// Each hand locate of simxr's frame log (its lines in order) against the
// rows of poses.csv, and each view locate against two rows of views.csv,
// column for column (gtest failures for each difference): frame, time, hand,
// base space, flags, pose, velocities, fields of view, and the call time
// (empty without a clock). Gives what it compared.
struct RowsAsLogged {
    size_t poses = 0, views = 0, velocities = 0;
    size_t closePoseCalls = 0, closeViewCalls = 0;  // call times within 0.1 ms
};
RowsAsLogged expectRowsAsLogged(const Recording& recording, const std::vector<nlohmann::json>& log);

// The layer recording into `output`, closest to the application, above the
// OpenXR core validation layer when `validation` (which then checks the
// calls the recorder passes on and makes itself). `separator` parts the
// list of layers: ":" for a Linux program, ";" for a Windows one. An empty
// `layerDirectory` leaves the loader to find the layers where it looks by
// itself (on Windows, the registry).
std::vector<std::pair<std::string, std::string>> recorderEnvironment(const std::string& layerDirectory,
                                                                     const std::string& output, bool validation,
                                                                     const std::string& separator = ":");

}  // namespace qmx_test
