// Console, memory, threads, message boxes, resources and exit on Windows.
#include <windows.h>
// windows.h first: avrt.h relies on its types.
#include <avrt.h>

#include <atomic>
#include <cstdlib>

#include "platform/platform.h"

void* platformStandardOutput() { return GetStdHandle(STD_OUTPUT_HANDLE); }

namespace {

// Console calls fail on a file or a pipe, which would lose the whole report:
// there the bytes go out with WriteFile instead.
bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

void platformWriteConsole(void* handle, const char* text, uint32_t length) {
    if (length > kPlatformConsoleWriteBytes) length = kPlatformConsoleWriteBytes;
    DWORD written = 0;
    if (!isConsole(handle)) {
        WriteFile(handle, text, length, &written, nullptr);
        return;
    }
    // A console shows UTF-8 bytes in its own code page, so names with
    // letters beyond ASCII go out as UTF-16. UTF-8 never takes fewer code
    // units than UTF-16.
    wchar_t wide[kPlatformConsoleWriteBytes];
    const int n = length == 0 ? 0
                              : MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide,
                                                    static_cast<int>(kPlatformConsoleWriteBytes));
    WriteConsoleW(handle, wide, n > 0 ? static_cast<DWORD>(n) : 0, &written, nullptr);
}

void platformEndConsoleLine() { platformWriteConsole(platformStandardOutput(), "\n", 1); }

bool platformEnableLargePages() {
    // Every step runs even after an earlier one failed; only all five
    // succeeding means the privilege is really held.
    HANDLE token = nullptr;
    const bool opened = OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token) != 0;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    const bool found = LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &privileges.Privileges[0].Luid) != 0;
    const bool adjusted = AdjustTokenPrivileges(token, FALSE, &privileges, 16, nullptr, nullptr) != 0;
    const bool assigned = GetLastError() == ERROR_SUCCESS;
    const bool closed = CloseHandle(token) != 0;
    return opened && found && adjusted && assigned && closed;
}

void* platformAllocate(uint64_t bytes, bool largePages, uint32_t* errorCode) {
    *errorCode = 0;
    const DWORD type = largePages ? (MEM_LARGE_PAGES | MEM_RESERVE | MEM_COMMIT) : (MEM_RESERVE | MEM_COMMIT);
    void* block = VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), type, PAGE_READWRITE);
    if (block == nullptr) *errorCode = GetLastError();
    return block;
}

namespace {

struct ThreadStart {
    PlatformThreadRoutine routine;
    void* parameter;
};

// Threads are few and live for the whole run, so their start records do too.
ThreadStart g_threadStarts[8];
std::atomic<uint32_t> g_threadStartCount{0};

DWORD WINAPI threadTrampoline(LPVOID start) {
    const ThreadStart* s = static_cast<const ThreadStart*>(start);
    return s->routine(s->parameter);
}

}  // namespace

bool platformStartThread(PlatformThreadRoutine routine, void* parameter) {
    const uint32_t index = g_threadStartCount.fetch_add(1);
    if (index >= 8) return false;
    g_threadStarts[index] = ThreadStart{routine, parameter};
    // The handle is dropped: the thread is never joined and lives until exit.
    return CreateThread(nullptr, 0, threadTrampoline, &g_threadStarts[index], 0, nullptr) != nullptr;
}

void platformSleep(uint32_t milliseconds) { Sleep(milliseconds); }

bool platformRequestAudioScheduling() {
    // The multimedia class scheduler raises the thread for as long as it
    // lives; the handle is never given back.
    DWORD taskIndex = 0;
    return AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex) != nullptr;
}

void platformMessageBox(const char16_t* text, const char16_t* caption) {
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text), reinterpret_cast<const wchar_t*>(caption), MB_OK);
}

ResourceLookup platformLoadResource(uint32_t id, PlatformResource* resource) {
    resource->data = nullptr;
    resource->size = 0;
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));  // RT_RCDATA
    if (found == nullptr) return ResourceLookup::absent;
    HGLOBAL loaded = LoadResource(nullptr, found);
    if (loaded == nullptr) return ResourceLookup::notLoaded;
    resource->size = SizeofResource(nullptr, found);
    resource->data = static_cast<const uint8_t*>(LockResource(loaded));
    if (resource->data == nullptr) {
        resource->size = 0;
        return ResourceLookup::notLoaded;
    }
    return ResourceLookup::found;
}

bool platformFindResource(uint32_t id, PlatformResource* resource) {
    return platformLoadResource(id, resource) == ResourceLookup::found;
}

void platformExit(int exitCode) {
    platformEndConsoleLine();
    std::exit(exitCode);
}
