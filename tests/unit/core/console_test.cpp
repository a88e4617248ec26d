#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/console.h"
#include "tests/support/stdout_capture.h"

namespace {

// Each write arrives as one packet, so the packets show exactly what each
// console call carried.
class ConsoleCalls : public ::testing::Test {
protected:
    ConsoleStream stream() { return ConsoleStream{reinterpret_cast<void*>(intptr_t{recorder.fd()})}; }
    std::string nextCall() {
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

TEST_F(ConsoleCalls, ChainedMessageIsOneCallPerPiece) {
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
    EXPECT_EQ(nextCall(), "<none>");

    const std::u16string wide(3000, u'w');
    stream().writeWide(wide.c_str());
    EXPECT_EQ(nextCall(), std::string(2048, 'w'));
    EXPECT_EQ(nextCall(), "<none>");
}

TEST_F(ConsoleCalls, WideTextLeavesAsUtf8) {
    stream().writeWide(u"Lautsprecher (Realtek\u00AE Audio) \u266A \U0001F3A7");
    EXPECT_EQ(nextCall(), "Lautsprecher (Realtek\xC2\xAE Audio) \xE2\x99\xAA \xF0\x9F\x8E\xA7");
}

TEST(ConsoleOpen, BindsStandardOutput) {
    ConsoleStream s{reinterpret_cast<void*>(intptr_t{99})};
    open(&s);
    EXPECT_EQ(reinterpret_cast<intptr_t>(s.handle), STDOUT_FILENO);
}

}  // namespace
