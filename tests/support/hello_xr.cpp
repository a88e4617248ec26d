/*
 * Builds the shell command that runs hello_xr with a FIFO as its standard input.
 */
#include "tests/support/hello_xr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmx_test {

bool helloXrInstalled() { return access(kHelloXr, X_OK) == 0; }

HelloXr::HelloXr(const TempDir& dir, const std::string& runtimeJson, const std::string& options) {
    const std::string fifo = dir.file("stdin");
    // Opening a FIFO only for writing would block until a reader came; read-write returns at once
    // on Linux, before the program starts.
    if (mkfifo(fifo.c_str(), 0600) == 0) writer = open(fifo.c_str(), O_RDWR);
    program.command = {
        "/bin/sh", "-c",
        std::string("exec stdbuf -oL ") + kHelloXr + " -g Vulkan -s Stage " + options + " < '" + fifo + "'"};
    program.runtimeJson = runtimeJson;
}

HelloXr::~HelloXr() {
    if (writer >= 0) close(writer);
}

}  // namespace qmx_test
