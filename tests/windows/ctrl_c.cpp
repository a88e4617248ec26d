// Sends the console's Ctrl+C to a program of this Wine prefix the way Windows
// itself does: a new thread of the target runs kernelbase's CtrlRoutine,
// which calls the program's console control handlers. Wine makes the thread
// in a thread of the target that waits, the listener that
// ctrl_c_listener.dll gives it; without one it would interrupt any thread,
// even one inside a host library, and the target could hang.
// With QMX_CTRL_C_REHEARSALS=N, N threads that do nothing are made first,
// one after the other: a target that a thread made from outside can hang
// hangs then.
//   ctrl_c.exe <program file name>   (exit 0 sent, 1 not found, 2 failed)
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

DWORD findProcess(const char* name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    DWORD found = 0;
    for (BOOL more = Process32First(snapshot, &entry); more && found == 0; more = Process32Next(snapshot, &entry)) {
        if (_stricmp(entry.szExeFile, name) == 0) found = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return found;
}

// Where a module of ours sits in the target (Wine may place it elsewhere).
BYTE* moduleBase(DWORD process, const char* module) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process);
    if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
    MODULEENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    BYTE* base = nullptr;
    for (BOOL more = Module32First(snapshot, &entry); more && base == nullptr; more = Module32Next(snapshot, &entry)) {
        if (_stricmp(entry.szModule, module) == 0) base = entry.modBaseAddr;
    }
    CloseHandle(snapshot);
    return base;
}

// Each runs the target's Sleep(0) and ends.
bool rehearse(HANDLE process, BYTE* remoteSleep) {
    const char* text = std::getenv("QMX_CTRL_C_REHEARSALS");
    const long count = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    for (long i = 0; i < count; ++i) {
        HANDLE thread = CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(remoteSleep),
                                           nullptr, 0, nullptr);
        if (thread == nullptr) {
            std::fprintf(stderr, "ctrl_c: rehearsal %ld: CreateRemoteThread failed (%lu)\n", i, GetLastError());
            return false;
        }
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        Sleep(10);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const DWORD id = findProcess(argv[1]);
    if (id == 0) {
        std::fprintf(stderr, "ctrl_c: no process %s\n", argv[1]);
        return 1;
    }
    HMODULE local = GetModuleHandleA("kernelbase.dll");
    FARPROC routine = local != nullptr ? GetProcAddress(local, "CtrlRoutine") : nullptr;
    FARPROC sleep = local != nullptr ? GetProcAddress(local, "Sleep") : nullptr;
    BYTE* remote = moduleBase(id, "kernelbase.dll");
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, id);
    if (routine == nullptr || sleep == nullptr || remote == nullptr || process == nullptr) {
        std::fprintf(stderr, "ctrl_c: cannot reach CtrlRoutine in process %lu\n", id);
        return 2;
    }
    const auto inTarget = [&](FARPROC function) {
        return remote + (reinterpret_cast<BYTE*>(function) - reinterpret_cast<BYTE*>(local));
    };
    if (!rehearse(process, inTarget(sleep))) return 2;
    BYTE* start = inTarget(routine);
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(start),
                                       reinterpret_cast<void*>(static_cast<ULONG_PTR>(CTRL_C_EVENT)), 0, nullptr);
    if (thread == nullptr) {
        std::fprintf(stderr, "ctrl_c: CreateRemoteThread failed (%lu)\n", GetLastError());
        return 2;
    }
    CloseHandle(thread);
    CloseHandle(process);
    return 0;
}
