/*
 * Merges name lists by comparing text, but stores only the pointers, so the strings must outlive
 * the target list.
 */
#include "render/extension_names.h"

bool stringsEqual(const char* a, const char* b) {
    uint32_t i = 0;
    bool mismatch = false;
    while (a[i] != '\0' && !mismatch) {
        if (a[i] != b[i]) mismatch = true;
        ++i;
    }
    // After a mismatch `i` is already one past it, where `b` may have ended, so `b[i]` is not
    // read.
    return !mismatch && b[i] == '\0';
}

void mergeExtensionNames(FixedArray<const char*>* target, FixedArray<const char*>* required) {
    for (uint32_t r = 0; r < required->size(); ++r) {
        const char* name = *required->at(r);
        bool present = false;
        for (uint32_t t = 0; t < target->size() && !present; ++t) present = stringsEqual(*target->at(t), name);
        if (!present) target->push(name);
    }
}
