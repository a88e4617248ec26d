#include <windows.h>

#include "platform/entry.h"

// A console program with the wide WinMain entry; none of its arguments is used.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return run(); }
