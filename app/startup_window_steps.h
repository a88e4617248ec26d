// What start-up does with the start-up window: the keyboard's registration,
// the window's making and unmaking, and the procedure that carries out what
// the window's messages were decided to mean.
#pragma once

#include "platform/window.h"

// Registers the keyboard; a refusal ends the process with a box.
void registerKeyboard();
// Creates, places and shows the window and fills the StartupWindow record.
// Without a display it says so on the console and leaves the record empty;
// a failed creation ends the process with a box.
void createStartupWindow();
void destroyStartupWindow();

// The procedure the backend calls: decides, then acts.
WindowReply startupWindowMessage(const WindowEvent& event);
