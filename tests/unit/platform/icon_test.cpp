// The window icon: the committed file's pictures as X11 takes them, and
// files that must not be read past their end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/posix/icon_bitmaps.h"

namespace {

std::vector<uint8_t> iconFile() {
    std::ifstream in(QMX_SOURCE_DIR "/assets/icon.ico", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(IconBitmaps, TheFourBitmapPicturesTopRowFirstAndThePngLeftOut) {
    const std::vector<uint8_t> file = iconFile();
    ASSERT_GT(file.size(), 6u);
    std::vector<uint32_t> words(20000);
    const uint32_t n = decodeIconBitmaps(file.data(), uint32_t(file.size()), words.data(), uint32_t(words.size()));
    uint32_t offset = 0;
    for (uint32_t side : {16u, 32u, 48u, 64u}) {
        ASSERT_LT(offset + 1, n);
        EXPECT_EQ(words[offset], side);
        EXPECT_EQ(words[offset + 1], side);
        const uint32_t* pixels = &words[offset + 2];
        // The rounded corners are clear, the middle of the top edge is the
        // dark background: so the rows are not upside down either.
        EXPECT_EQ(pixels[0] >> 24, 0u) << side;
        EXPECT_EQ(pixels[side * side - 1] >> 24, 0u) << side;
        EXPECT_EQ(pixels[side / 2], 0xFF1B2233u) << side;
        offset += 2 + side * side;
    }
    EXPECT_EQ(n, offset) << "the 256-pixel PNG picture is not among them";
}

TEST(IconBitmaps, ShortOrMalformedFilesGiveWhatFitsAndNoMore) {
    const std::vector<uint8_t> file = iconFile();
    std::vector<uint32_t> words(20000);
    // Cut anywhere: never read past the end, never a picture half written.
    for (uint32_t cut : {0u, 5u, 22u, 100u, 1200u, 5000u}) {
        const uint32_t n = decodeIconBitmaps(file.data(), cut, words.data(), uint32_t(words.size()));
        EXPECT_TRUE(n == 0 || n == 2 + 16 * 16 || n == 2 + 16 * 16 + 2 + 32 * 32) << cut;
    }
    // Room for the first picture only.
    EXPECT_EQ(decodeIconBitmaps(file.data(), uint32_t(file.size()), words.data(), 2 + 16 * 16 + 100), 2u + 16 * 16);
    std::vector<uint8_t> bad = file;
    bad[2] = 2;  // a cursor file
    EXPECT_EQ(decodeIconBitmaps(bad.data(), uint32_t(bad.size()), words.data(), uint32_t(words.size())), 0u);
}

}  // namespace
