/*
 * Pins down the text formatNumber writes for a double, and the exact results of powerOfTen. Cases
 * go through format, which also checks that the returned length matches the terminated text.
 * Tables cover ordinary values and those outside the printable range, and a random sweep looks for
 * writes past the buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/console.h"

namespace {

std::string format(double value) {
    char text[kNumberTextBytes];
    const uint32_t n = formatNumber(value, text);
    EXPECT_EQ(n, std::strlen(text));
    return text;
}

struct NumberCase {
    double value;
    const char* text;
};

TEST(NumberFormat, Table) {
    // The fraction gets shorter as the integer part grows: six decimals for 3.14159265, five for
    // 3000.123456, none for 214748364.8. Trailing zeros go, so 12345.678901 ends in 6789.
    const NumberCase cases[] = {
        {0.0, "0"},
        {5e-9, "0"},
        {-5e-9, "0"},
        {-0.0, "0"},
        {5e-7, "0"},
        {-5e-7, "-0"},
        {1e-6, "0.000001"},
        {0.5, "0.5"},
        {-2.5, "-2.5"},
        {3.14159265, "3.141592"},
        {1.999999999, "1.999999"},
        {1000, "1000"},
        {12345.678901, "12345.6789"},
        {3000.123456, "3000.12345"},
        {214748364.8, "214748364"},
        {123456789012345.0, "123456789012345"},
        {1e18, "1000000000000000200"},
        {48000, "48000"},
        {2, "2"},
        {-1, "-1"},
        {0.0005, "0.0005"},
        {1450, "1450"},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(format(c.value), c.text) << "value " << c.value;
    }
}

TEST(NumberFormat, ValuesWithoutDigitsGetTextsOfTheirOwn) {
    EXPECT_EQ(format(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(format(-std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(format(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(format(-std::numeric_limits<double>::infinity()), "-inf");
    // This is 2^63, the first double above the largest signed 64-bit integer. The negative limit
    // mirrors the positive one, so -2^63 counts as out of range as well.
    EXPECT_EQ(format(9223372036854775808.0), ">9223372036854775807");
    EXPECT_EQ(format(1e300), ">9223372036854775807");
    EXPECT_EQ(format(-9223372036854775808.0), "<-9223372036854775807");
    EXPECT_EQ(format(-std::numeric_limits<double>::max()), "<-9223372036854775807");
    // The largest magnitude below 2^63 still prints its digits.
    EXPECT_EQ(format(9223372036854774784.0).size(), 19u);
}

TEST(NumberFormat, AlwaysTerminatesWithinTheBuffer) {
    struct Guarded {
        char text[kNumberTextBytes];
        char guard[16];
    };
    // The fixed seed repeats the same values on each run.
    std::mt19937_64 random(7);
    // From magnitudes that print as 0 up to some beyond 2^63, about 9.2e18, so the out-of-range
    // texts are met too.
    std::uniform_real_distribution<double> exponent(-12.0, 25.0);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    for (int i = 0; i < 20000; ++i) {
        double value = mantissa(random) * std::pow(10.0, exponent(random));
        if (i % 2) value = -value;
        Guarded g;
        // Both members are char arrays, so the guard directly follows the text and catches the
        // first byte written too far.
        std::memset(&g, 0x5A, sizeof(g));
        const uint32_t n = formatNumber(value, g.text);
        ASSERT_LE(n, 23u) << value;
        ASSERT_EQ(g.text[n], '\0') << value;
        for (char c : g.guard) ASSERT_EQ(c, 0x5A) << value;
        for (uint32_t j = 0; j < n; ++j) {
            const char c = g.text[j];
            ASSERT_TRUE((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '~' || c == '>' || c == '<')
                << value << " -> " << g.text;
        }
    }
}

TEST(NumberFormat, TruncatesNeverRounds) {
    EXPECT_EQ(format(0.9999999), "0.999999");
    // Six decimals cut to 2.000000, whose zeros and point are then dropped; rounding would give
    // 2.000001.
    EXPECT_EQ(format(2.0000009), "2");
    EXPECT_EQ(format(-0.0000019), "-0.000001");
}

TEST(PowerOfTen, RepeatedMultiplication) {
    EXPECT_EQ(powerOfTen(0), 1.0);
    EXPECT_EQ(powerOfTen(3), 1000.0);
    double expected = 1.0;
    // 0.1 has no exact binary form, so the expected value is built by the same multiplications and
    // compared exactly, not with a literal 1e-5.
    for (int i = 0; i < 5; ++i) expected *= 0.1;
    EXPECT_EQ(powerOfTen(-5), expected);
    expected = 1.0;
    for (int i = 0; i < 18; ++i) expected *= 10.0;
    EXPECT_EQ(powerOfTen(18), expected);
}

}  // namespace
