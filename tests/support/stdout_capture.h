// What the code under test writes to standard output, caught around that code
// alone: the test framework's own output before and after goes to the real
// standard output, so a failing test always shows its reason.
#pragma once

#include <functional>
#include <string>

namespace qmx_test {

std::string captureStandardOutput(const std::function<void()>& run);

// The same for standard error (where the POSIX "Fatal Error" boxes go).
std::string captureStandardError(const std::function<void()>& run);

}  // namespace qmx_test
