// The modal "Fatal Error" box of the Vulkan set-up and the memory arenas.
#pragma once

#include "platform/platform.h"

constexpr char16_t kFatalErrorCaption[] = u"Fatal Error";

// Returns when the box is dismissed; what follows is the caller's business.
inline void showFatalErrorBox(const char16_t* text) { platformMessageBox(text, kFatalErrorCaption); }
