// Reading what the recording layer wrote (a folder of CSV files and a JSON
// header), and the environment that puts the layer into a run.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace qmx_test {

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
