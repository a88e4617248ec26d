#include "tests/support/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace qmx_test {

std::string captureStandardOutput(const std::function<void()>& run) {
    std::fflush(stdout);
    FILE* file = std::tmpfile();
    if (file == nullptr) throw std::runtime_error("no temporary file for the standard output capture");
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    run();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    return text;
}

}  // namespace qmx_test
