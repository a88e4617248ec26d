#include "core/console.h"

#include "platform/platform.h"
#include "platform/utf8.h"

namespace {

// Truncation toward zero; a product of 2^31 or more becomes the most negative
// value, as the hardware conversion does. The callers only pass x >= 0.
int32_t truncate32(double v) {
    if (!(v < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int64_t truncate64(double v) {
    if (!(v < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(v);
}

uint32_t copyText(const char* source, char* text) {
    uint32_t n = 0;
    while (source[n] != '\0') {
        text[n] = source[n];
        ++n;
    }
    text[n] = '\0';
    return n;
}

// The stream of this thread whose message is still being assembled. Another
// stream that starts writing sends it first, so that the thread's messages
// leave in the order they were written.
static_assert(kConsoleWriteLimit * 3 <= kPlatformConsoleWriteBytes, "one piece always fits an empty stream");

thread_local ConsoleStream* t_assembling = nullptr;

// Makes room for `bytes` more in `stream`: a new message, another stream's
// turn or a full buffer send what came before.
void prepareAppend(ConsoleStream* stream, bool startsMessage, uint32_t bytes) {
    if (t_assembling != nullptr && t_assembling != stream) t_assembling->flush();
    if (startsMessage || stream->pending + bytes > kPlatformConsoleWriteBytes) stream->flush();
    t_assembling = stream;
}

}  // namespace

void open(ConsoleStream* stream) {
    stream->flush();
    stream->handle = nullptr;
    stream->handle = platformStandardOutput();
}

ConsoleStream openConsole() { return ConsoleStream(platformStandardOutput()); }

void ConsoleStream::flush() {
    if (t_assembling == this) t_assembling = nullptr;
    if (pending == 0) return;
    platformWriteConsole(handle, message, pending);
    pending = 0;
}

ConsoleStream& ConsoleStream::write(const char* text) {
    uint32_t length = 0;
    while (length < kConsoleWriteLimit && text[length] != '\0') ++length;
    prepareAppend(this, length > 0 && text[0] == '\n', length);
    for (uint32_t i = 0; i < length; ++i) message[pending + i] = text[i];
    pending += length;
    return *this;
}

ConsoleStream& ConsoleStream::writeWide(const char16_t* text) {
    uint32_t length = 0;
    while (length < kConsoleWriteLimit && text[length] != u'\0') ++length;
    // Up to 3 bytes per code unit (a surrogate pair makes 4 from 2 units).
    prepareAppend(this, length > 0 && text[0] == u'\n', length * 3);
    pending += utf16ToUtf8(text, length, message + pending, kPlatformConsoleWriteBytes - pending);
    return *this;
}

ConsoleStream& ConsoleStream::writeNumber(double value) {
    char text[kNumberTextBytes];
    formatNumber(value, text);
    return write(text);
}

double powerOfTen(int32_t n) {
    double result = 1.0;
    const double factor = n >= 0 ? 10.0 : 1.0 / 10.0;
    const int64_t count = n >= 0 ? int64_t{n} : -int64_t{n};
    for (int64_t i = 0; i < count; ++i) result *= factor;
    return result;
}

uint32_t formatNumber(double value, char (&text)[kNumberTextBytes]) {
    // The digit loops below never end for NaN or an infinity and give no true
    // digits from 2^63 on, so those get texts of their own.
    if (value != value) return copyText("nan", text);
    if (value > 1.7976931348623157e308) return copyText("inf", text);
    if (value < -1.7976931348623157e308) return copyText("-inf", text);
    if (value >= 9223372036854775808.0) return copyText(">9223372036854775807", text);
    if (value <= -9223372036854775808.0) return copyText("<-9223372036854775807", text);

    double x = value;
    bool negative = false;
    if (x < 0) {
        negative = true;
        x = -x;
    }
    if (x - 0.00000001 < 0) return copyText("0", text);

    int32_t last = 0;
    for (int32_t j = 1; j <= 6; ++j) {
        if (truncate32(x * powerOfTen(j)) % 10 > 0) last = j;
    }

    int32_t k = 1;
    while (truncate32(x * powerOfTen(-k)) != 0) ++k;

    uint32_t n = 0;
    if (k + last + 2 > 24) text[n++] = '~';
    if (negative) text[n++] = '-';
    for (int32_t l = 1; l <= k && n + 2 <= 23; ++l) {
        text[n++] = static_cast<char>('0' + truncate64(x * powerOfTen(l - k)) % 10);
    }
    if (last > 0) {
        text[n++] = '.';
        for (int32_t m = 1; m <= last && n + 1 <= 23; ++m) {
            text[n++] = static_cast<char>('0' + truncate32(x * powerOfTen(m)) % 10);
        }
    }
    text[n] = '\0';
    return n;
}
