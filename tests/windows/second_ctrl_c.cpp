// The program's console control handling with its main thread stuck inside a
// library (stuck_driver.dll): the first Ctrl+C asks for the orderly shutdown,
// which never comes; the second must end the process at once, exit code 1.
#include <cstdio>

#include "platform/platform.h"

extern "C" __declspec(dllimport) void stuckDriverHoldForEver();

int main() {
    platformInitMessageQueue();
    std::printf("inside the driver\n");
    std::fflush(stdout);
    stuckDriverHoldForEver();
    return 0;
}
