// The X11 window's events, for the POSIX message queue.
#pragma once

// Takes one event off the display connection and hands it to the window's
// procedure. False when there is none (or no connection).
bool dispatchX11Event();
