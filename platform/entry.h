// The program's entry, called by the platform's main or wWinMain.
#pragma once

// Starts everything in order, runs the main loop until a quit message, tears
// down and returns the exit code (0).
int run();
