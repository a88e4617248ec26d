#include "tests/support/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace qmx_test {

namespace {

std::string captureDescriptor(int descriptor, FILE* stream, const std::function<void()>& run) {
    std::fflush(stream);
    FILE* file = std::tmpfile();
    if (file == nullptr) throw std::runtime_error("no temporary file for the output capture");
    const int saved = dup(descriptor);
    dup2(fileno(file), descriptor);
    run();
    std::fflush(stream);
    dup2(saved, descriptor);
    close(saved);

    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    return text;
}

}  // namespace

std::string captureStandardOutput(const std::function<void()>& run) {
    return captureDescriptor(STDOUT_FILENO, stdout, run);
}

std::string captureStandardError(const std::function<void()>& run) {
    return captureDescriptor(STDERR_FILENO, stderr, run);
}

}  // namespace qmx_test
