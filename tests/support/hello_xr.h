// Debian's hello_xr (libopenxr-utils): an OpenXR Vulkan application nobody
// here wrote, started as a session run starts a program.
#pragma once

#include <string>

#include "tests/support/session_run.h"
#include "tests/support/temp_dir.h"

namespace qmx_test {

constexpr const char* kHelloXr = "/usr/bin/hello_xr";

bool helloXrInstalled();

// hello_xr ends when its standard input gives a key or ends, so it reads a
// FIFO in `dir` that this holds open for writing while it lives; its output
// into a file is line-buffered, so that the run sees each line as it comes.
// `options` go after the graphics API and the space (e.g. "-v" for its
// verbose lines).
struct HelloXr {
    ProgramUnderTest program;
    int writer = -1;  // the FIFO; negative when it could not be made
    HelloXr(const TempDir& dir, const std::string& runtimeJson, const std::string& options = "");
    ~HelloXr();
    HelloXr(const HelloXr&) = delete;
    HelloXr& operator=(const HelloXr&) = delete;
};

}  // namespace qmx_test
