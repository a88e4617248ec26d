// The console writer into a real console: text goes as UTF-16, so that
// letters beyond ASCII show as themselves. The writing happens in a child of
// the test started with a console of its own (Wine's console holds text only
// with a display, so this runs through the harness, wine_program.sh); the
// child reads its console's characters back into a file for the test.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/console.h"

namespace {

constexpr wchar_t kResultVariable[] = L"QMX_CONSOLE_RESULT";
const std::wstring kExpected = L"Runtime: Pr\u00FCfung \u03A9 Kopfh\u00F6rer \u266A";

// In the child: one message of a runtime's UTF-8 name and a device's UTF-16
// name, then the row below the cursor's (the message starts a line).
void writeAndReadBack(const wchar_t* resultPath) {
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    ConsoleStream(console)
        .write(
            "\nRuntime: Pr\xC3\xBC"
            "fung \xCE\xA9 ")
        .writeWide(u"Kopfh\u00F6rer \u266A");
    CONSOLE_SCREEN_BUFFER_INFO after{};
    GetConsoleScreenBufferInfo(console, &after);
    wchar_t row[64] = {};
    DWORD read = 0;
    ReadConsoleOutputCharacterW(console, row, static_cast<DWORD>(kExpected.size()), COORD{0, after.dwCursorPosition.Y},
                                &read);
    const HANDLE result = CreateFileW(resultPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(result, row, read * sizeof(wchar_t), &written, nullptr);
    CloseHandle(result);
}

TEST(WindowsConsole, TextReachesAConsoleAsUtf16) {
    wchar_t resultPath[MAX_PATH];
    if (GetEnvironmentVariableW(kResultVariable, resultPath, MAX_PATH) > 0) {
        writeAndReadBack(resultPath);
        return;
    }
    wchar_t folder[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
    ASSERT_NE(GetTempFileNameW(folder, L"qmx", 0, resultPath), 0u);
    SetEnvironmentVariableW(kResultVariable, resultPath);

    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command =
        L"\"" + std::wstring(self) + L"\" --gtest_color=no --gtest_filter=WindowsConsole.TextReachesAConsoleAsUtf16";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr,
                               &startup, &child))
        << "error " << GetLastError();
    SetEnvironmentVariableW(kResultVariable, nullptr);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0) << "the child did not end";
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);

    std::wstring seen;
    const HANDLE result = CreateFileW(resultPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    wchar_t text[64];
    DWORD n = 0;
    if (ReadFile(result, text, sizeof(text), &n, nullptr)) seen.assign(text, n / sizeof(wchar_t));
    CloseHandle(result);
    DeleteFileW(resultPath);
    EXPECT_EQ(seen, kExpected) << "the characters the console holds";
}

}  // namespace
