/*
 * Turns an icon file held in memory into a run of words, each picture as width, height and pixels.
 * The directory is checked first, then each entry on its own, so one unusable picture is skipped
 * and the others are still written. No memory is allocated, and a return of 0 means that nothing
 * was usable.
 */
#include "platform/posix/icon_bitmaps.h"

namespace {

constexpr uint32_t kDirectoryBytes = 6;
constexpr uint32_t kEntryBytes = 16;
constexpr uint32_t kInfoHeaderBytes = 40;

uint32_t read16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t read32(const uint8_t* p) { return read16(p) | read16(p + 2) << 16; }

}  // namespace

uint32_t decodeIconBitmaps(const uint8_t* file, uint32_t size, uint32_t* words, uint32_t capacity) {
    if (size < kDirectoryBytes || read16(file) != 0 || read16(file + 2) != 1) return 0;
    const uint32_t count = read16(file + 4);
    if (kDirectoryBytes + uint64_t{count} * kEntryBytes > size) return 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = file + kDirectoryBytes + i * kEntryBytes;
        const uint32_t bytes = read32(entry + 8);
        const uint32_t offset = read32(entry + 12);
        // The offset is checked first, so size - offset cannot wrap below zero.
        if (offset > size || bytes > size - offset || bytes < kInfoHeaderBytes) continue;
        const uint8_t* picture = file + offset;
        // A bitmap picture: its info header, then bottom-up BGRA rows (which
        // read as ARGB words), then the mask, which the alpha makes moot.
        const uint32_t width = read32(picture + 4);
        const uint32_t doubledHeight = read32(picture + 8);
        const uint32_t bitCount = read16(picture + 14);
        const uint32_t compression = read32(picture + 16);
        if (read32(picture) != kInfoHeaderBytes || bitCount != 32 || compression != 0) continue;
        // The header's height counts the colour rows and the mask rows together: a 32-pixel
        // picture stores 64.
        const uint32_t height = doubledHeight / 2;
        if (width == 0 || width > 256 || height != width) continue;
        const uint64_t pixels = uint64_t{width} * height;
        // A picture goes in whole or not at all; 32 by 32 needs 2 + 1024 words. A smaller one
        // later may still fit.
        if (kInfoHeaderBytes + pixels * 4 > bytes || written + 2 + pixels > capacity) continue;
        words[written++] = width;
        words[written++] = height;
        const uint8_t* rows = picture + kInfoHeaderBytes;
        for (uint32_t y = 0; y < height; ++y) {
            // Row 0 of the output is the last row stored.
            const uint8_t* row = rows + uint64_t{height - 1 - y} * width * 4;
            for (uint32_t x = 0; x < width; ++x) words[written++] = read32(row + x * 4);
        }
    }
    return written;
}
