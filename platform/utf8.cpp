/*
 * Converts UTF-16 text to UTF-8 in a buffer of fixed size. utf16ToUtf8 joins surrogate pairs into
 * code points and put encodes them one at a time. The output gets no terminating NUL; the returned
 * byte count is its only end mark.
 */
#include "platform/utf8.h"

namespace {

uint32_t put(char* out, uint32_t at, uint32_t capacity, uint32_t codePoint) {
    char bytes[4];
    uint32_t n;
    if (codePoint < 0x80) {
        bytes[0] = static_cast<char>(codePoint);
        n = 1;
    } else if (codePoint < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        bytes[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        n = 2;
    } else if (codePoint < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        bytes[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (codePoint >> 18));
        bytes[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
        n = 4;
    }
    // Nothing is written unless the whole sequence fits, so the output never ends in half a
    // character. The 0 tells the caller to stop.
    if (at + n > capacity) return 0;
    for (uint32_t i = 0; i < n; ++i) out[at + i] = bytes[i];
    return n;
}

}  // namespace

uint32_t utf16ToUtf8(const char16_t* text, uint32_t length, char* out, uint32_t capacity) {
    uint32_t written = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t unit = text[i];
        uint32_t codePoint = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // For example D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which put writes as
            // F0 9F 98 80.
            codePoint = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // A surrogate without its partner becomes the replacement character.
            codePoint = 0xFFFD;
        }
        const uint32_t n = put(out, written, capacity, codePoint);
        if (n == 0) break;
        written += n;
    }
    return written;
}
