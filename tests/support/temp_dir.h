// A private directory for one test's files, removed afterwards (kept, and
// named on standard error, with QMX_TEST_KEEP=1 or once keep() was called).
#pragma once

#include <string>

namespace qmx_test {

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Keeps the directory for inspection, as a failing test's evidence.
    void keep() { kept = true; }

    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }

private:
    bool kept = false;
};

void writeText(const std::string& file, const std::string& text);
std::string readText(const std::string& file);

}  // namespace qmx_test
