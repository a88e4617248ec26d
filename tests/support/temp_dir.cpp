/*
 * Makes a uniquely named directory, deletes its tree on destruction, and reads and writes whole
 * files unaltered.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qmx_test {

TempDir::TempDir() {
    const std::string pattern = std::filesystem::temp_directory_path().string() + "/qmx_test_XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path = name.data();
}

TempDir::~TempDir() {
    // Only the first character counts: "10" keeps the directory too, "yes" does not.
    if (const char* keep = std::getenv("QMX_TEST_KEEP"); kept || (keep != nullptr && keep[0] == '1')) {
        std::fprintf(stderr, "kept %s\n", path.c_str());
        return;
    }
    // With an error_code a failed removal does not throw, which in a destructor would end the
    // process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void writeText(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file);
}

// A file that cannot be opened reads as empty text, as runSession needs for logs a run never
// wrote.
std::string readText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace qmx_test
