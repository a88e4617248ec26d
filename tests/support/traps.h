// How a fatal programming error (platformTrap) ends a process, for death
// tests that must tell it from any other death: an illegal instruction (a
// fast fail with MSVC), and nothing on standard error.
#pragma once

#include <gtest/gtest.h>

#if defined(_MSC_VER)
namespace qmx_test {
// __fastfail: STATUS_STACK_BUFFER_OVERRUN, as Windows reports every fast fail.
inline ::testing::ExitedWithCode diedOfTrap() { return ::testing::ExitedWithCode(int(0xC0000409u)); }
inline constexpr const char* kTrapOutput = "";
}  // namespace qmx_test
#elif defined(_WIN32)
namespace qmx_test {
// STATUS_ILLEGAL_INSTRUCTION, the exit code of a process ended by it.
inline ::testing::ExitedWithCode diedOfTrap() { return ::testing::ExitedWithCode(int(0xC000001Du)); }
// Wine reports the unhandled exception itself.
inline constexpr const char* kTrapOutput = "";
}  // namespace qmx_test
#else
#include <signal.h>
namespace qmx_test {
inline ::testing::KilledBySignal diedOfTrap() { return ::testing::KilledBySignal(SIGILL); }
inline constexpr const char* kTrapOutput = "^$";
}  // namespace qmx_test
#endif
