// UTF-16 to UTF-8: wide text joins the console's UTF-8 messages and leaves
// through byte streams.
#pragma once

#include <cstdint>

// Converts `length` code units; unpaired surrogates become U+FFFD. Returns
// the bytes written, at most 3 per code unit, never more than `capacity`.
uint32_t utf16ToUtf8(const char16_t* text, uint32_t length, char* out, uint32_t capacity);
