#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/console.h"
#include "tests/support/console_race.h"
#include "tests/support/stdout_capture.h"

namespace {

// Each write arrives as one packet, so the packets show exactly what each
// console call carried.
class ConsoleCalls : public ::testing::Test {
protected:
    // Used as a temporary, the stream ends with the full statement, and that sends its message.
    ConsoleStream stream() { return ConsoleStream{reinterpret_cast<void*>(intptr_t{recorder.fd()})}; }
    std::string nextCall() {
        // take() may return several calls at once, so they queue in `pending` and leave from the
        // front, in the order they were made.
        std::vector<std::string> taken = recorder.take();
        pending.insert(pending.end(), taken.begin(), taken.end());
        if (pending.empty()) return "<none>";
        std::string call = pending.front();
        pending.erase(pending.begin());
        return call;
    }
    qmx_test::WriteRecorder recorder;
    std::vector<std::string> pending;
};

// What a sequence of writes sends: each message (from a write that starts a
// line to the next) goes out in one call, when the next begins, when another
// stream of the thread writes, or when its stream ends.
struct AssemblyCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; the
    // handle comes in as the argument.
    void (*writes)(void* handle);
    std::vector<std::string> calls;
};

const AssemblyCase kAssembly[] = {
    {"a chained message is one call",
     [](void* h) { ConsoleStream(h).write("\nRequired Move: ").writeNumber(0.0025).write(" m"); },
     {"\nRequired Move: 0.0025 m"}},
    {"each message of one stream is a call of its own",
     [](void* h) {
         ConsoleStream s(h);
         s.write("\nConfig Views ").writeNumber(0);
         // The leading line break starts a new message and sends the one before it. Writes without
         // one, such as "/" here, are added to the current message.
         s.write("\nSample Count, rec/max: ").writeNumber(1).write("/").writeNumber(4);
     },
     {"\nConfig Views 0", "\nSample Count, rec/max: 1/4"}},
    {"a continuation in a later statement joins its message",
     [](void* h) {
         ConsoleStream s(h);
         s.write("\nSwapchain: ").writeNumber(4096);
         // The end of a statement does not end the message, because `s` lives on and this text
         // starts no new line.
         s.write(", max layers: ").writeNumber(16);
     },
     {"\nSwapchain: 4096, max layers: 16"}},
    {"another stream of the thread sends the first one's message before its own",
     [](void* h) {
         ConsoleStream outer(h);
         outer.write("\nOpenXR API ver: ").writeNumber(1);
         // This temporary shares the thread with `outer`, whose text is still unsent. That text
         // must go first, or the output would show the failure ahead of the version. The
         // temporary's own message leaves when the statement ends, before `outer` writes again.
         ConsoleStream(h).write("\nFailed to create OpenXR instance. ").write("XR_ERROR_RUNTIME_UNAVAILABLE");
         outer.write("\nFailed to get OpenXR instance props. ");
     },
     {"\nOpenXR API ver: 1", "\nFailed to create OpenXR instance. XR_ERROR_RUNTIME_UNAVAILABLE",
      "\nFailed to get OpenXR instance props. "}},
    {"narrow and wide text make one message",
     [](void* h) { ConsoleStream(h).write("\nDefault Audio Output Device: ").writeWide(u"Kopfh\u00F6rer"); },
     {"\nDefault Audio Output Device: Kopfh\xC3\xB6rer"}},
    {"a flush sends at once and only once",
     [](void* h) {
         ConsoleStream s(h);
         s.write("\nDelay over.");
         s.flush();
         // The first flush emptied the message, so this one must not send it again or make an
         // empty call.
         s.flush();
     },
     {"\nDelay over."}},
    {"a stream that wrote nothing, or only empty text, makes no call",
     [](void* h) {
         ConsoleStream s(h);
         s.write("").writeWide(u"");
     },
     {}},
};

TEST_F(ConsoleCalls, EachMessageLeavesInOneCall) {
    for (const AssemblyCase& c : kAssembly) {
        // The streams live inside the lambda, so their last messages are out by the time it
        // returns.
        c.writes(reinterpret_cast<void*>(intptr_t{recorder.fd()}));
        std::vector<std::string> calls;
        for (std::string call = nextCall(); call != "<none>"; call = nextCall()) calls.push_back(call);
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

// A message longer than one call carries leaves in as few calls as fit.
TEST_F(ConsoleCalls, AMessageBeyondOneCallIsSplitOnlyWhereItMustBe) {
    const std::string piece(2000, 'p');
    {
        // The inner scope ends the stream, which sends what it still holds before the calls are
        // read.
        ConsoleStream s = stream();
        s.write("\n");
        for (int i = 0; i < 5; ++i) s.write(piece.c_str());
    }
    // The line break and four pieces make 8001 characters in one call. The fifth would bring it to
    // 10001, so it goes whole into the next call and is not cut to fill up the first.
    EXPECT_EQ(nextCall(), "\n" + piece + piece + piece + piece);
    EXPECT_EQ(nextCall(), piece);
    EXPECT_EQ(nextCall(), "<none>");
}

// The main and the audio thread print at once: every line arrives whole.
TEST_F(ConsoleCalls, ASecondThreadWritingAllTheWhileSplitsNoLine) {
    constexpr int kMessages = 3000;
    qmx_test::raceTwoWriters(reinterpret_cast<void*>(intptr_t{recorder.fd()}), kMessages);
    std::string text;
    // The calls are joined before the check: what counts is that no message is broken up in the
    // output as a whole.
    for (std::string call = nextCall(); call != "<none>"; call = nextCall()) text += call;
    EXPECT_TRUE(qmx_test::holdsEveryMessageWhole(text, kMessages));
}

// Wide text written after a long message: its UTF-8 is longer than its code
// units (3 bytes from one, 4 from a surrogate pair), and all of it leaves,
// in the message when the bytes fit beside it, else in a call of its own
// after the message has been sent.
struct WideAfterLongCase {
    const char* name;
    int pieces;            // 2000-byte pieces of the message before it
    const char16_t* unit;  // one character of the wide text
    const char* unitUtf8;  // that character in UTF-8
    int repeats;           // characters in the wide text
    bool joinsTheMessage;
};

const WideAfterLongCase kWideAfterLong[] = {
    {"three-byte characters that fit beside it join it", 3, u"\u266A", "\xE2\x99\xAA", 700, true},
    {"three-byte characters whose bytes do not fit go after a flush", 3, u"\u266A", "\xE2\x99\xAA", 1000, false},
    {"surrogate pairs whose bytes do not fit go after a flush", 3, u"\U0001F3A7", "\xF0\x9F\x8E\xA7", 600, false},
    {"two-byte characters whose bytes do not fit go after a flush", 3, u"\u00F6", "\xC3\xB6", 1100, false},
    {"ASCII text that fits beside it joins it", 3, u"w", "w", 600, true},
    {"ASCII text that does not fit goes after a flush", 4, u"w", "w", 500, false},
};

TEST_F(ConsoleCalls, WideTextAfterALongMessageLeavesWhole) {
    for (const WideAfterLongCase& c : kWideAfterLong) {
        const std::string piece(2000, 'p');
        std::string message = "\n";
        std::u16string wide;
        std::string wideUtf8;
        for (int i = 0; i < c.pieces; ++i) message += piece;
        for (int i = 0; i < c.repeats; ++i) {
            wide += c.unit;
            wideUtf8 += c.unitUtf8;
        }
        {
            ConsoleStream s = stream();
            s.write("\n");
            for (int i = 0; i < c.pieces; ++i) s.write(piece.c_str());
            s.writeWide(wide.c_str());
        }
        const std::vector<std::string> expected = c.joinsTheMessage ? std::vector<std::string>{message + wideUtf8}
                                                                    : std::vector<std::string>{message, wideUtf8};
        std::vector<std::string> calls;
        for (std::string call = nextCall(); call != "<none>"; call = nextCall()) calls.push_back(call);
        ASSERT_EQ(calls.size(), expected.size()) << c.name;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].size(), expected[i].size()) << c.name << ": call " << i << " carried the wrong length";
            EXPECT_TRUE(calls[i] == expected[i]) << c.name << ": call " << i << " differs";
        }
    }
}

TEST_F(ConsoleCalls, LongTextIsCutTo2048Units) {
    const std::string narrow(3000, 'n');
    stream().write(narrow.c_str());
    // The limit applies to the text of a single write. The message test above sends more than this
    // in one call, but from pieces of 2000 characters that are each below it.
    EXPECT_EQ(nextCall(), std::string(2048, 'n'));
    EXPECT_EQ(nextCall(), "<none>");

    const std::u16string wide(3000, u'w');
    stream().writeWide(wide.c_str());
    EXPECT_EQ(nextCall(), std::string(2048, 'w'));
    EXPECT_EQ(nextCall(), "<none>");
}

TEST_F(ConsoleCalls, WideTextLeavesAsUtf8) {
    stream().writeWide(u"Lautsprecher (Realtek\u00AE Audio) \u266A \U0001F3A7");
    // The four non-ASCII results have different lengths in UTF-8: two bytes for U+00AE, three for
    // U+266A and four for U+1F3A7, which is a surrogate pair in the input.
    EXPECT_EQ(nextCall(), "Lautsprecher (Realtek\xC2\xAE Audio) \xE2\x99\xAA \xF0\x9F\x8E\xA7");
}

TEST(ConsoleOpen, BindsStandardOutput) {
    // Starts from a handle that is not standard output, so the check passes only if open() sets
    // it.
    ConsoleStream s{reinterpret_cast<void*>(intptr_t{99})};
    open(&s);
    EXPECT_EQ(reinterpret_cast<intptr_t>(s.handle), STDOUT_FILENO);
}

}  // namespace
