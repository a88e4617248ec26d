/*
 * Checks the UTF-16 to UTF-8 conversion: each encoded length, broken surrogates, and output that
 * does not fit.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace {

std::string convert(const std::u16string& text, uint32_t capacity = 256) {
    char out[256];
    // The capacity must not exceed the 256 bytes of out. The string is built from the returned
    // length, so no terminator is needed.
    const uint32_t n = utf16ToUtf8(text.data(), static_cast<uint32_t>(text.size()), out, capacity);
    return std::string(out, n);
}

TEST(Utf16ToUtf8, EncodesEveryRange) {
    EXPECT_EQ(convert(u"A"), "A");
    EXPECT_EQ(convert(u"\u00E9"), "\xC3\xA9");
    EXPECT_EQ(convert(u"\u20AC"), "\xE2\x82\xAC");
    // Two UTF-16 units, a surrogate pair, join into one four-byte character.
    EXPECT_EQ(convert(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Utf16ToUtf8, UnpairedSurrogatesBecomeReplacement) {
    EXPECT_EQ(convert(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(convert(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

TEST(Utf16ToUtf8, StopsAtCapacityOnACharacterBoundary) {
    // The euro sign needs three bytes after the two letters: with 4 it is dropped whole, with 5 it
    // fits exactly.
    EXPECT_EQ(convert(u"ab\u20AC", 4), "ab");
    EXPECT_EQ(convert(u"ab\u20AC", 5), "ab\xE2\x82\xAC");
}

}  // namespace
