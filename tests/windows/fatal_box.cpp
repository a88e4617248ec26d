// Shows one "Fatal Error" box, as the program does on a fatal start-up
// failure, and says on standard output when it was dismissed.
#include <windows.h>

#include <cstdio>

int main() {
    std::printf("showing the box\n");
    std::fflush(stdout);
    MessageBoxW(nullptr, L"A box the harness must press", L"Fatal Error", MB_OK);
    std::printf("box dismissed\n");
    return 1;
}
