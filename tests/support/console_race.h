// Two threads printing at once, as the main and the audio thread do: each
// writes chained messages of several pieces through streams of its own, and
// what arrives must hold every message whole. POSIX and Windows share it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/console.h"

namespace qmx_test {

// Each message is a chain of six pieces, narrow, wide and numeric, so that a
// writer that sent the pieces one by one would be split by the other thread.
inline void writeMainMessage(void* handle, int i) {
    ConsoleStream(handle)
        .write("\nOpenXR API ver: ")
        .writeNumber(1)
        .write(".")
        .writeNumber(i % 10)
        .write(".")
        .writeNumber(25);
}
inline void writeAudioMessage(void* handle, int i) {
    ConsoleStream(handle)
        .write("\nDefault Audio Output Device: ")
        .writeWide(u"Kopfh\u00F6rer \u266A ")
        .writeNumber(i % 7)
        .write(" ch, ")
        .writeNumber(48000)
        .write(" Hz");
}

inline std::string mainLine(int i) { return "OpenXR API ver: 1." + std::to_string(i % 10) + ".25"; }
inline std::string audioLine(int i) {
    return "Default Audio Output Device: Kopfh\xC3\xB6rer \xE2\x99\xAA " + std::to_string(i % 7) + " ch, 48000 Hz";
}

// Writes `count` messages from this thread while a second thread writes
// `count` of its own to the same handle.
inline void raceTwoWriters(void* handle, int count) {
    std::thread audio([&] {
        for (int i = 0; i < count; ++i) writeAudioMessage(handle, i);
    });
    for (int i = 0; i < count; ++i) writeMainMessage(handle, i);
    audio.join();
}

// Whether `text` is the two threads' messages, each whole and each thread's
// in its order, however the threads took turns.
inline ::testing::AssertionResult holdsEveryMessageWhole(const std::string& text, int count) {
    int nextMain = 0;
    int nextAudio = 0;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '\n') return ::testing::AssertionFailure() << "text before the first line start: " << text;
        const size_t end = text.find('\n', at + 1);
        const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (nextMain < count && line == mainLine(nextMain)) {
            ++nextMain;
        } else if (nextAudio < count && line == audioLine(nextAudio)) {
            ++nextAudio;
        } else {
            return ::testing::AssertionFailure() << "a split or misordered line after " << nextMain << " + "
                                                 << nextAudio << " whole ones: \"" << line << "\"";
        }
        at = end == std::string::npos ? text.size() : end;
    }
    if (nextMain != count || nextAudio != count) {
        return ::testing::AssertionFailure()
               << "only " << nextMain << " + " << nextAudio << " of " << count << " messages each arrived";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qmx_test
