#include "tests/support/recording.h"

#include <sstream>

#include "tests/support/session_run.h"
#include "tests/support/temp_dir.h"

namespace qmx_test {

namespace {

constexpr const char* kRecorderLayer = "XR_APILAYER_QUANDELMORITEX_recorder";

std::vector<std::string> splitCsvLine(const std::string& line) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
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
    r.header = nlohmann::json::parse(readText(directory + "/recording.json"), nullptr, false);
    if (r.header.is_discarded()) r.header = nullptr;
    r.poses = readCsv(directory + "/poses.csv");
    r.frames = readCsv(directory + "/frames.csv");
    r.states = readCsv(directory + "/session_states.csv");
    r.actions = readCsv(directory + "/actions.csv");
    r.profiles = readCsv(directory + "/profiles.csv");
    return r;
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
        environment.emplace_back("XR_API_LAYER_PATH", layerDirectory + ":" + kSystemXrLayerManifests);
    }
    return environment;
}

}  // namespace qmx_test
