/*
 * Checks a short arena that gives blocks back in reverse order, a long arena, and the block, array
 * and string types that draw on them through g_app. SetUp must run before any of those types is
 * used, since it hangs the fixture's arenas in g_app, and TearDown puts the old globals back.
 * GoogleTest builds a new fixture for each test, so each one starts with empty arenas. Misuse and
 * exhaustion are tried in a child process, because they end the process. The last test leaves the
 * arenas aside and asks the platform for pages directly.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <vector>

#include "core/memory.h"
#include "platform/platform.h"
#include "tests/support/traps.h"

namespace {

// Without a desktop the fatal box becomes a line on standard error; on
// Windows it is a real message box, so only the exit code can be seen.
#if defined(_WIN32)
#define FATAL_BOX_TEXT(text) ""
#else
// The texts are joined as adjacent literals, so the argument has to be a string literal; it is
// used as a regular expression, hence the escaped full stops below.
#define FATAL_BOX_TEXT(text) "Fatal Error: " text
#endif

// Points the global arenas at memory of the test's own, so the blocks and
// containers run exactly as in the program, on a small scale.
class Arenas : public ::testing::Test {
protected:
    void SetUp() override {
        saved = g_app;
        // The fills come before the arenas are set up, because assign may move the storage that
        // data() points at. Being neither zero nor equal, they show which bytes a test has
        // written.
        shortMemory.assign(shortBytes, 0xAB);
        longMemory.assign(longBytes, 0xCD);
        // The second pointer is one past the last usable byte.
        shortArena.init(shortTable, kShortArenaEntries, shortMemory.data(), shortMemory.data() + shortMemory.size());
        longArena.init(longTable, kLongArenaEntries, longMemory.data(), longMemory.data() + longMemory.size());
        g_app.shortArena = &shortArena;
        g_app.longArena = &longArena;
    }
    // The fixture's arenas end with the test, so the globals must not keep pointing at them.
    void TearDown() override { g_app = saved; }

    static constexpr size_t shortBytes = 64 * 1024;
    static constexpr size_t longBytes = 64 * 1024;
    AppGlobals saved{};
    alignas(16) ArenaEntry shortTable[kShortArenaEntries]{};
    alignas(16) ArenaEntry longTable[kLongArenaEntries]{};
    ShortArena shortArena{};
    LongArena longArena{};
    std::vector<uint8_t> shortMemory;
    std::vector<uint8_t> longMemory;
};

using ArenasDeathTest = Arenas;

TEST_F(Arenas, BlocksAreRoundedPastTheRequestToSixteenBytes) {
    struct Case {
        uint64_t request;
        uint64_t taken;
    };
    // The size is the request plus 16, rounded down to a multiple of 16: 15 gives 31 and so 16, 16
    // gives 32, and 1000 gives 1016 and so 1008. Even an empty request therefore takes 16 bytes
    // and has an address of its own.
    const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1000, 1008}};
    for (const Case& c : cases) {
        uint8_t* a = shortArena.push(c.request);
        uint8_t* b = shortArena.push(1);
        EXPECT_EQ(static_cast<uint64_t>(b - a), c.taken) << c.request;
        // With two blocks live top is 2, so entry 0 describes a; entry top itself is the free
        // position.
        EXPECT_EQ(shortTable[shortArena.top - 2].size, c.taken);
        shortArena.pop(b);
        shortArena.pop(a);
    }
}

TEST_F(Arenas, ConsecutiveBlocksStaySixteenByteAligned) {
    uint8_t* base = shortArena.push(0);
    std::vector<uint8_t*> blocks;
    for (uint64_t n : {3u, 17u, 31u, 100u, 5u}) blocks.push_back(shortArena.push(n));
    // Measured from the first block, so the check does not rest on where the vector's storage
    // happens to lie.
    for (uint8_t* block : blocks) EXPECT_EQ((block - base) % 16, 0);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) shortArena.pop(*it);
    shortArena.pop(base);
}

TEST_F(Arenas, GivingBackInReverseOrderReturnsTheFreePosition) {
    uint8_t* first = shortArena.push(100);
    uint8_t* second = shortArena.push(200);
    uint8_t* third = shortArena.push(300);
    EXPECT_EQ(shortArena.top, 3u);
    shortArena.pop(third);
    shortArena.pop(second);
    shortArena.pop(first);
    EXPECT_EQ(shortArena.top, 0u);
    // With nothing live, entry 0 is the free position and is back at the start of the region.
    EXPECT_EQ(shortTable[0].start, shortMemory.data());
    EXPECT_EQ(shortArena.push(64), first);
}

TEST_F(Arenas, HoldsAtMostCapacityMinusOneLiveBlocks) {
    // One table entry is needed for the free position, so 128 entries allow 127 blocks. They take
    // 127 * 16 = 2032 bytes, so the table runs out long before the memory.
    for (uint32_t i = 0; i < kShortArenaEntries - 1; ++i) shortArena.push(8);
    EXPECT_EQ(shortArena.top, 127u);
}

TEST_F(ArenasDeathTest, TakingThe128thLiveBlockStops) {
    for (uint32_t i = 0; i < kShortArenaEntries - 1; ++i) shortArena.push(8);
    // EXPECT_EXIT runs its statement in a child process, so this process's arena is unchanged
    // afterwards.
    EXPECT_EXIT(shortArena.push(8), qmx_test::diedOfTrap(), qmx_test::kTrapOutput);
}

TEST_F(ArenasDeathTest, GivingBackOutOfOrderStops) {
    uint8_t* first = shortArena.push(10);
    shortArena.push(10);
    // The first address is a live block but not the newest; the second is not the start of a block
    // at all. Both are tried on the same state, as each child has its own copy.
    EXPECT_EXIT(shortArena.pop(first), qmx_test::diedOfTrap(), qmx_test::kTrapOutput);
    EXPECT_EXIT(shortArena.pop(first + 8), qmx_test::diedOfTrap(), qmx_test::kTrapOutput);
}

TEST_F(ArenasDeathTest, GivingBackWithNothingLiveStops) {
    EXPECT_EXIT(shortArena.pop(shortMemory.data()), qmx_test::diedOfTrap(), qmx_test::kTrapOutput);
}

TEST_F(ArenasDeathTest, ExhaustionShowsTheBoxAndExitsWithOne) {
    // 65536 bytes round to 65552, 16 more than the region holds.
    EXPECT_EXIT(shortArena.push(shortBytes), ::testing::ExitedWithCode(1),
                FATAL_BOX_TEXT("Don't have enough short mem\\."));
    EXPECT_EXIT(longArena.push(longBytes), ::testing::ExitedWithCode(1),
                FATAL_BOX_TEXT("Don't have enough long mem\\."));
}

TEST_F(Arenas, AFullRegionIsStillUsable) {
    // The last block may end exactly at the end of the region.
    uint8_t* block = shortArena.push(shortBytes - 16);
    // The request of 65520 rounds to 65536, the whole region, so the free position lands one past
    // the end.
    EXPECT_EQ(block, shortMemory.data());
    EXPECT_EQ(shortTable[1].start, shortMemory.data() + shortBytes);
}

TEST_F(Arenas, LongArenaGrowsAndReportsRoundedSizes) {
    const LongAllocation a = longArena.push(5);
    const LongAllocation b = longArena.push(16);
    EXPECT_EQ(a.start, longMemory.data());
    // Unlike ShortBlock below, the long arena hands back the rounded size: 5 becomes 16 and 16
    // becomes 32, so the next block starts at 48.
    EXPECT_EQ(a.size, 16u);
    EXPECT_EQ(b.start, longMemory.data() + 16);
    EXPECT_EQ(b.size, 32u);
    EXPECT_EQ(longArena.count, 2u);

    LongBlock block{};
    block.take(40);
    EXPECT_EQ(block.data(), longMemory.data() + 48);
    EXPECT_EQ(block.size, 48u);
    block.zero();
    for (uint32_t i = 0; i < block.size; ++i) EXPECT_EQ(block.data()[i], 0);
}

TEST_F(ArenasDeathTest, LongArenaTakesAtMost511Blocks) {
    // 511 blocks of 16 bytes are 8176 bytes, so here too the table is the limit and not the
    // memory.
    for (uint32_t i = 0; i < kLongArenaEntries - 1; ++i) longArena.push(1);
    EXPECT_EQ(longArena.count, 511u);
    EXPECT_EXIT(longArena.push(1), qmx_test::diedOfTrap(), qmx_test::kTrapOutput);
}

TEST_F(Arenas, ShortBlockTakesGivesBackAndZeroes) {
    ShortBlock block{};
    block.take(20);
    EXPECT_EQ(block.data(), shortMemory.data());
    // The block remembers the 20 bytes asked for, though the arena took 32; byte 20 is therefore
    // padding that zero must leave alone.
    EXPECT_EQ(block.size, 20u);
    EXPECT_EQ(block.data()[0], 0xAB) << "a block is not cleared when taken";
    block.zero();
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(block.data()[i], 0);
    EXPECT_EQ(block.data()[20], 0xAB) << "zero touches only the requested bytes";
    block.giveBack();
    EXPECT_EQ(shortArena.top, 0u);
}

TEST_F(Arenas, FixedArrayKeepsItsFirstElements) {
    FixedArray<uint64_t> array{};
    array.init(2);
    array.push(11);
    array.push(22);
    array.push(33);
    EXPECT_EQ(array.size(), 2u);
    EXPECT_EQ(*array.at(0), 11u);
    EXPECT_EQ(*array.at(1), 22u);
    EXPECT_EQ(array.data(), array.at(0));
    // Two values fill 16 of the 32 bytes taken. A third would land in the padding without touching
    // another block, so only the fill pattern can give it away.
    EXPECT_EQ(shortMemory[16], 0xAB) << "the third value must not land past the storage";

    array.clear();
    EXPECT_EQ(array.size(), 0u);
    // Clearing wipes the elements and resets the count but keeps the block, so the next push lands
    // at index 0 again.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(shortMemory[i], 0) << i;
    array.push(44);
    EXPECT_EQ(*array.at(0), 44u);
    array.release();
    EXPECT_EQ(shortArena.top, 0u);
}

TEST_F(ArenasDeathTest, FixedArrayWithAnOverlargeCapacityStopsInsteadOfOverrunning) {
    // A capacity whose byte count does not fit 32 bits must not wrap into a
    // small block.
    FixedArray<uint64_t> array{};
    // 0x20000001 * 8 is 0x100000008, which cut to 32 bits would be 8 and would pass as a tiny
    // block.
    EXPECT_EXIT(array.init(0x20000001u), ::testing::ExitedWithCode(1), FATAL_BOX_TEXT("Don't have enough short mem"));
}

TEST_F(Arenas, ScratchStringStartsEmptyAndHoldsItsCapacity) {
    ScratchString text{};
    text.init(64);
    EXPECT_EQ(text.length, 0u);
    EXPECT_EQ(text.capacity, 64u);
    // One byte more than the capacity, for the terminator.
    EXPECT_EQ(text.storage.size, 65u);
    for (int i = 0; i < 65; ++i) EXPECT_EQ(text.chars()[i], 0) << i;
    std::memset(text.chars(), 'x', 64);
    text.setLength(64);
    EXPECT_EQ(std::strlen(text.chars()), 64u);
    EXPECT_EQ(text.length, 64u);
    text.release();
    EXPECT_EQ(shortArena.top, 0u);
}

TEST(PlatformMemory, LargeAndOrdinaryPagesBehaveTheSame) {
    // Large pages are asked for only where the process may lock memory.
    const bool granted = platformEnableLargePages();
    // Where large pages are refused, both passes ask for ordinary ones.
    for (bool large : {granted, false}) {
        // A value that success must overwrite with 0.
        uint32_t error = 77;
        uint8_t* block = static_cast<uint8_t*>(platformAllocate(2 * 1048576, large, &error));
        ASSERT_NE(block, nullptr) << large;
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
        for (uint32_t i = 0; i < 2 * 1048576; i += 512) ASSERT_EQ(block[i], 0);
        // The last byte must be writable too.
        block[2 * 1048576 - 1] = 1;
    }
}

}  // namespace
