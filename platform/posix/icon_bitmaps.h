// The 32-bit bitmap pictures of an icon file, as X11's _NET_WM_ICON wants
// them: per picture its width, its height, then ARGB words row by row from
// the top.
#pragma once

#include <cstdint>

// Writes the pictures that fit in `capacity` words; returns the words
// written. PNG pictures and anything malformed are skipped.
uint32_t decodeIconBitmaps(const uint8_t* file, uint32_t size, uint32_t* words, uint32_t capacity);
