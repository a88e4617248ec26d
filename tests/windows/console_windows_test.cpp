// The console writer on Windows when standard output is not a console: the
// text must still arrive, through WriteFile, wide text as UTF-8, and a second
// thread never splits a message.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "core/console.h"
#include "tests/support/console_race.h"

namespace {

class RedirectedConsole : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16)); }
    void TearDown() override {
        CloseHandle(readEnd);
        if (writeEnd != nullptr) CloseHandle(writeEnd);
    }
    std::string received() {
        std::string text;
        DWORD available = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            char buffer[8192];
            DWORD n = 0;
            if (!ReadFile(readEnd, buffer, sizeof(buffer), &n, nullptr)) break;
            text.append(buffer, n);
        }
        return text;
    }
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
};

TEST_F(RedirectedConsole, NarrowWideAndNumbersArrive) {
    ConsoleStream(writeEnd)
        .write("\nCurrent Audio Format: ")
        .writeNumber(2)
        .write(" ch, ")
        .writeWide(u"Kopfh\u00F6rer \u266A");
    EXPECT_EQ(received(), "\nCurrent Audio Format: 2 ch, Kopfh\xC3\xB6rer \xE2\x99\xAA");
}

TEST_F(RedirectedConsole, LongTextIsCutTo2048Units) {
    ConsoleStream(writeEnd).write(std::string(3000, 'n').c_str());
    EXPECT_EQ(received(), std::string(2048, 'n'));
    ConsoleStream(writeEnd).writeWide(std::u16string(3000, u'w').c_str());
    EXPECT_EQ(received(), std::string(2048, 'w'));
}

// Another thread writes all the while, as the audio thread does; the pipe is
// drained meanwhile, as a reader of redirected output would.
TEST_F(RedirectedConsole, ASecondThreadWritingAllTheWhileSplitsNoLine) {
    constexpr int kMessages = 2000;
    std::string text;
    std::thread reader([&] {
        char buffer[8192];
        DWORD n = 0;
        while (ReadFile(readEnd, buffer, sizeof(buffer), &n, nullptr) && n > 0) text.append(buffer, n);
    });
    qmx_test::raceTwoWriters(writeEnd, kMessages);
    CloseHandle(writeEnd);  // the reader's end of input
    writeEnd = nullptr;
    reader.join();
    EXPECT_TRUE(qmx_test::holdsEveryMessageWhole(text, kMessages));
}

TEST(WindowsConsole, OpenBindsStandardOutput) {
    ConsoleStream stream{nullptr};
    open(&stream);
    EXPECT_EQ(stream.handle, GetStdHandle(STD_OUTPUT_HANDLE));
}

}  // namespace
