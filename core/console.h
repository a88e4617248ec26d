// The console writer: narrow, wide and numeric text, chained so that a message
// with variable parts reads as one line of code. A message (the text from one
// write that begins a line to the next) is assembled in the stream and leaves
// in one console write, so the other thread's text can only fall between
// messages, never inside one.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct ConsoleStream {
    void* handle;
    uint32_t pending;  // bytes of the message being assembled
    char message[kPlatformConsoleWriteBytes];

    explicit ConsoleStream(void* outputHandle = nullptr) : handle(outputHandle), pending(0) {}
    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;
    // Sends what is still assembled.
    ~ConsoleStream() { flush(); }

    ConsoleStream& write(const char* text);
    ConsoleStream& writeWide(const char16_t* text);
    ConsoleStream& writeNumber(double value);

    // Sends the assembled message now, in one write.
    void flush();
};

// Binds the stream to the process's standard output.
void open(ConsoleStream* stream);

// A stream opened on standard output, for `openConsole().write(...)` chains.
ConsoleStream openConsole();

// 10^n by repeated multiplication, left to right. The formatter's digits
// follow these products, so no table or exact conversion may stand in.
double powerOfTen(int32_t n);

// The longest text one `write` or `writeWide` takes; longer text is cut.
constexpr uint32_t kConsoleWriteLimit = 2048;

// The number format: fixed point, truncated, at most six fractional digits.
// Fills `text` with a NUL-terminated string and returns its length.
constexpr uint32_t kNumberTextBytes = 24;
uint32_t formatNumber(double value, char (&text)[kNumberTextBytes]);
