// Running the report tool on a recording, as a user runs it, for the
// recorder's tests. QMX_REPORT_TOOL in the environment runs another copy of
// the tool (an older one, to see a test fail on it).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qmx_report {

inline std::string tool() {
    const char* other = std::getenv("QMX_REPORT_TOOL");
    return other != nullptr && other[0] != '\0' ? other : QMX_REPORT_TOOL;
}

inline std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct ReportRun {
    int status = -1;         // the tool's exit status
    std::string output;      // standard output
    std::string errors;      // standard error
    nlohmann::json figures;  // --json, discarded when not written
    std::string command;
};

// The tool with `arguments`, its output in files of `dir` (named by `name`),
// and --json unless `json` is false.
inline ReportRun runTool(const qmx_test::TempDir& dir, const std::vector<std::string>& arguments,
                         const std::string& name = "report", bool json = true) {
    ReportRun r;
    const std::string figures = dir.file(name + ".json");
    r.command = std::string(QMX_PYTHON) + " " + quoted(tool());
    for (const std::string& a : arguments) r.command += " " + quoted(a);
    if (json) r.command += " --json " + quoted(figures);
    r.command += " > " + quoted(dir.file(name + ".out")) + " 2> " + quoted(dir.file(name + ".err"));
    const int status = std::system(r.command.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.output = qmx_test::readText(dir.file(name + ".out"));
    r.errors = qmx_test::readText(dir.file(name + ".err"));
    r.figures = nlohmann::json::parse(qmx_test::readText(figures), nullptr, false);
    return r;
}

// What a failing run said, for the log.
inline std::string said(const ReportRun& r) {
    return r.command + "\nexit status " + std::to_string(r.status) + "\nstandard output:\n" + r.output +
           "\nstandard error:\n" + r.errors;
}

}  // namespace qmx_report
