#include <windows.h>

#include "platform/entry.h"
#include "platform/platform.h"

// A console program with the wide WinMain entry; none of its arguments is used.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const int exitCode = run();
    platformEndConsoleLine();
    return exitCode;
}
