// The global block's carving and the reservation that fills the global
// record: where each record lies, and what a missing region does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "app/globals.h"
#include "core/memory.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// The records are checked by their offsets from the block's base, so the block itself is aligned
// to 4096; otherwise their alignment would depend on where the array fell.
TEST(GlobalBlock, CarvesTheSecondGroupAt4096WithAlignedObjects) {
    alignas(4096) static uint8_t block[kGlobalBlockBytes];
    AppGlobals globals{};
    carveGlobals(block, &globals);
    const uintptr_t base = reinterpret_cast<uintptr_t>(block);
    const uintptr_t shortRecord = reinterpret_cast<uintptr_t>(globals.shortArena);
    const uintptr_t longRecord = reinterpret_cast<uintptr_t>(globals.longArena);
    // At least, not equal: the texture table opens the second group, and the short arena lies
    // behind it.
    EXPECT_GE(shortRecord - base, kSecondGroupOffset);
    EXPECT_EQ(shortRecord % alignof(ShortArena), 0u);
    EXPECT_EQ(longRecord % alignof(LongArena), 0u);
    // Each entry table follows its control record directly.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(globals.shortArena->entries), shortRecord + sizeof(ShortArena));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(globals.longArena->entries), longRecord + sizeof(LongArena));
    // The long record may start only past the short arena's last entry, and its own last entry
    // must end within the block; an overlap would let one arena overwrite the other's records.
    EXPECT_GE(longRecord, reinterpret_cast<uintptr_t>(globals.shortArena->entries + kShortArenaEntries));
    EXPECT_LE(reinterpret_cast<uintptr_t>(globals.longArena->entries + kLongArenaEntries) - base, kGlobalBlockBytes);
}

// reserveMemory writes to g_app itself, so the record is saved first and put back at the end. Its
// arguments count mebibytes: 4 gives 4 * 1048576 = 4194304 bytes from the first entry's start to
// the arena's end.
TEST(ReserveMemory, FillsTheGlobalsWithZeroedObjectsAndWorkingArenas) {
    const AppGlobals saved = g_app;
    reserveMemory(4, 4);
    ASSERT_NE(g_app.shortArena, nullptr);
    ASSERT_NE(g_app.longArena, nullptr);
    EXPECT_EQ(g_app.shortArena->capacity, kShortArenaEntries);
    EXPECT_EQ(g_app.longArena->capacity, kLongArenaEntries);
    EXPECT_EQ(g_app.shortArena->end - g_app.shortArena->entries[0].start, 4 * 1048576);
    EXPECT_EQ(g_app.longArena->end - g_app.longArena->entries[0].start, 4 * 1048576);

    ShortBlock block{};
    block.take(1 << 20);
    // One byte in every 4096 is read, 256 probes for a block of 1048576 bytes.
    for (uint32_t i = 0; i < block.size; i += 4096) EXPECT_EQ(block.data()[i], 0) << "fresh regions are zero";
    block.giveBack();
    LongBlock longBlock{};
    longBlock.take(100);
    EXPECT_NE(longBlock.data(), nullptr);
    g_app = saved;
}

TEST(GlobalCarving, TheWindowOpensTheFirstGroupAndTheTextureTableTheSecond) {
    alignas(4096) static uint8_t block[kGlobalBlockBytes];
    AppGlobals globals{};
    carveGlobals(block, &globals);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(globals.startupWindow), block);
    EXPECT_GT(reinterpret_cast<uint8_t*>(globals.vulkanContext), reinterpret_cast<uint8_t*>(globals.startupWindow));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(globals.textureTable), block + kSecondGroupOffset);
    EXPECT_GT(reinterpret_cast<uint8_t*>(globals.audioEngine), reinterpret_cast<uint8_t*>(globals.textureTable));
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// EXPECT_EXIT runs the statement in a child process, so the lowered limit and the redirected
// output never reach the other tests.
TEST(ReserveMemoryDeathTest, AMissingRegionIsReportedAndEndsWithOne) {
    // Room for the global block and the short region, none for the long one.
    auto reserveWithoutAddressSpace = [] {
        unsigned long pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::abort();
        std::fclose(statm);
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        // The limit lies 50 MiB above what is already mapped: the first region of 40 MiB fits, and
        // the 10 MiB or less that remain cannot hold the second.
        limit.rlim_cur = pages * 4096ul + 50ul * 1048576ul;
        setrlimit(RLIMIT_AS, &limit);
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the report goes to the console, then the last line end
        reserveMemory(40, 40);
    };
    // The pattern is matched against the child's stderr only, hence the dup2 above. 12 is ENOMEM
    // on Linux.
    EXPECT_EXIT(reserveWithoutAddressSpace(), ::testing::ExitedWithCode(1),
                "\nVirtualAlloc error: 12 Unknown Error\\.\n$");
}
#endif

}  // namespace
