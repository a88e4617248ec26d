// Extension name lists: the program's own names first, then the names the
// OpenXR runtime requires that are not already in the list.
#pragma once

#include "core/memory.h"

// Byte-wise equality of two NUL-terminated strings; a name differs from every
// longer name that begins with it and from every prefix of it.
bool stringsEqual(const char* a, const char* b);

// Pushes each required name, in order, unless an equal name is already in
// `target` (one pushed earlier in the same merge included). A full target
// keeps what it has.
void mergeExtensionNames(FixedArray<const char*>* target, FixedArray<const char*>* required);
