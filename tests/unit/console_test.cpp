/*
 * Checks how numbers become text and how a console stream hands text to the system. The number
 * tests go through format(), which also compares the returned length with the terminated text. The
 * stream tests use one end of a socket pair as the console handle and read the other end packet by
 * packet, so a test writes first and then collects with nextCall().
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "app/console.h"

namespace {

std::string format(double value) {
    char text[kNumberTextBytes];
    const uint32_t n = formatNumber(value, text);
    // The returned length leaves out the terminator.
    EXPECT_EQ(n, std::strlen(text));
    return text;
}

struct NumberCase {
    double value;
    const char* text;
};

TEST(NumberFormat, Table) {
    // Decimals are cut after six places, and sooner when the integer part is long: 3000.12345 and
    // 12345.6789 both stop at nine digits, and 214748364.8 has none left for a decimal. Longer
    // integer parts still print whole. 1e18 is exact as a double, so the 200 at its end comes from
    // the formatter's arithmetic. A sign can outlive its digits: -5e-7 prints "-0", while -5e-9
    // and -0.0 print plain "0".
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
    // 2^63 is the first value beyond the signed 64-bit range, so the text names the limit instead
    // of digits. The negative side is symmetric: -2^63 would fit an int64_t but already counts as
    // out of range.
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
    // The fixed seed repeats the same values on each run. The exponents reach from magnitudes that
    // print as zero to ones far beyond 2^63.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> exponent(-12.0, 25.0);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    for (int i = 0; i < 20000; ++i) {
        double value = mantissa(random) * std::pow(10.0, exponent(random));
        if (i % 2) value = -value;
        Guarded g;
        // 0x5A is 'Z', which is not among the characters allowed below, so a byte the formatter
        // counted but did not write fails the test too.
        std::memset(&g, 0x5A, sizeof(g));
        const uint32_t n = formatNumber(value, g.text);
        ASSERT_LE(n, 23u) << value;
        ASSERT_EQ(g.text[n], '\0') << value;
        for (char c : g.guard) ASSERT_EQ(c, 0x5A) << value;
        for (uint32_t j = 0; j < n; ++j) {
            const char c = g.text[j];
            ASSERT_TRUE((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '~' || c == '>' || c == '<') << value << " -> " << g.text;
        }
    }
}

TEST(NumberFormat, TruncatesNeverRounds) {
    EXPECT_EQ(format(0.9999999), "0.999999");
    EXPECT_EQ(format(2.0000009), "2");
    // Truncation goes towards zero: rounding down would give -0.000002.
    EXPECT_EQ(format(-0.0000019), "-0.000001");
}

TEST(PowerOfTen, RepeatedMultiplication) {
    EXPECT_EQ(powerOfTen(0), 1.0);
    EXPECT_EQ(powerOfTen(3), 1000.0);
    // Built by the same repeated multiplication, because 0.1 is inexact and the product may differ
    // from the literal 1e-5 in its last bits.
    double expected = 1.0;
    for (int i = 0; i < 5; ++i) expected *= 0.1;
    EXPECT_EQ(powerOfTen(-5), expected);
    expected = 1.0;
    for (int i = 0; i < 18; ++i) expected *= 10.0;
    EXPECT_EQ(powerOfTen(18), expected);
}

// Each write is one packet on a sequenced-packet socket, so the packets show
// exactly what each console call carried.
class ConsoleCalls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
    }
    // The descriptor travels inside the pointer-sized handle; it is not an address.
    ConsoleStream stream() { return ConsoleStream{reinterpret_cast<void*>(intptr_t{fds[0]})}; }
    std::string nextCall() {
        char buffer[16384];
        const ssize_t n = recv(fds[1], buffer, sizeof(buffer), MSG_DONTWAIT);
        return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
    }
    int fds[2];
};

TEST_F(ConsoleCalls, ChainedMessageIsOneCallPerPiece) {
    // The number is a piece of its own, so three chained writes make three packets.
    stream().write("\nRequired Move: ").writeNumber(0.0025).write(" m");
    EXPECT_EQ(nextCall(), "\nRequired Move: ");
    EXPECT_EQ(nextCall(), "0.0025");
    EXPECT_EQ(nextCall(), " m");
    EXPECT_EQ(nextCall(), "<none>");
}

TEST_F(ConsoleCalls, LongTextIsCutTo2048Units) {
    const std::string narrow(3000, 'n');
    stream().write(narrow.c_str());
    EXPECT_EQ(nextCall(), std::string(2048, 'n'));
    // The 952 characters beyond the limit are dropped, not sent in a second call.
    EXPECT_EQ(nextCall(), "<none>");

    const std::u16string wide(3000, u'w');
    stream().writeWide(wide.c_str());
    EXPECT_EQ(nextCall(), std::string(2048, 'w'));
    EXPECT_EQ(nextCall(), "<none>");
}

TEST_F(ConsoleCalls, WideTextLeavesAsUtf8) {
    // The last character is a surrogate pair in UTF-16 and must leave as one four-byte sequence,
    // not as two halves.
    stream().writeWide(u"Lautsprecher (Realtek\u00AE Audio) \u266A \U0001F3A7");
    EXPECT_EQ(nextCall(), "Lautsprecher (Realtek\xC2\xAE Audio) \xE2\x99\xAA \xF0\x9F\x8E\xA7");
}

TEST(ConsoleOpen, BindsStandardOutput) {
    // 99 is a placeholder that open() has to replace.
    ConsoleStream s{reinterpret_cast<void*>(intptr_t{99})};
    open(&s);
    EXPECT_EQ(reinterpret_cast<intptr_t>(s.handle), STDOUT_FILENO);
}

}  // namespace
