// The program's entry. The platform's main or wWinMain calls it; the
// application above defines it.
#pragma once

// Starts everything in order, runs the main loop until a quit message, tears
// down and returns the exit code (0).
int run();
