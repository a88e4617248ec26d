// The console writer: narrow, wide and numeric text, each one unbuffered
// write, chained so that a message with variable parts reads as one line of
// code.
#pragma once

#include <cstdint>

struct ConsoleStream {
    void* handle;

    ConsoleStream& write(const char* text);
    ConsoleStream& writeWide(const char16_t* text);
    ConsoleStream& writeNumber(double value);
};

// Binds the stream to the process's standard output.
void open(ConsoleStream* stream);

// A stream opened on standard output, for `openConsole().write(...)` chains.
ConsoleStream openConsole();

// 10^n by repeated multiplication, left to right. The formatter's digits
// follow these products, so no table or exact conversion may stand in.
double powerOfTen(int32_t n);

// The longest text a single write sends; longer text is cut.
constexpr uint32_t kConsoleWriteLimit = 2048;

// The number format: fixed point, truncated, at most six fractional digits.
// Fills `text` with a NUL-terminated string and returns its length.
constexpr uint32_t kNumberTextBytes = 24;
uint32_t formatNumber(double value, char (&text)[kNumberTextBytes]);
