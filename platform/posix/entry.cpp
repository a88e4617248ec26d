#include "platform/entry.h"
#include "platform/platform.h"

// The command line is ignored.
int main() {
    const int exitCode = run();
    platformEndConsoleLine();
    return exitCode;
}
