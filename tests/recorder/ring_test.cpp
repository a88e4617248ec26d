// The layer's ring: records come out whole and in order, a full ring drops
// and counts instead of waiting, and producers on several threads lose
// nothing that was not counted.
#include "recorder/ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Each record says who pushed it and as which number of that thread's count, which is what the
// tests need to check order and loss.
struct Item {
    uint32_t producer;
    uint32_t sequence;
};

TEST(RecorderRing, FullRingDropsAndCountsInsteadOfWaiting) {
    struct Case {
        size_t capacity;
        uint32_t pushed;
    };
    for (const Case c : {Case{2, 2}, Case{2, 7}, Case{8, 8}, Case{8, 20}, Case{16, 3}}) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", pushed " + std::to_string(c.pushed));
        qmx_recorder::Ring<Item, 16> ring;
        ring.limit(c.capacity);
        ASSERT_EQ(ring.capacity(), c.capacity);
        uint32_t accepted = 0;
        // push answers at once, true when the record was stored. On a full ring it answers false
        // and the record goes into the dropped count.
        for (uint32_t i = 0; i < c.pushed; ++i) accepted += ring.push({0, i}) ? 1 : 0;
        // The smaller of the two numbers. With capacity 8 and 20 pushes, 8 are kept and 12 counted
        // as dropped; with capacity 16 and 3 pushes, 3 and 0.
        const uint32_t kept = c.pushed < c.capacity ? c.pushed : static_cast<uint32_t>(c.capacity);
        EXPECT_EQ(accepted, kept);
        EXPECT_EQ(ring.dropped(), c.pushed - kept);
        Item item{};
        for (uint32_t i = 0; i < kept; ++i) {
            ASSERT_TRUE(ring.pop(&item));
            EXPECT_EQ(item.sequence, i) << "the first records stay, in order";
        }
        EXPECT_FALSE(ring.pop(&item));
        // Emptied, it takes records again.
        EXPECT_TRUE(ring.push({0, 99}));
        ASSERT_TRUE(ring.pop(&item));
        EXPECT_EQ(item.sequence, 99u);
    }
}

TEST(RecorderRing, LimitOutsideTheStorageFallsBackToAll) {
    // With 16 slots of storage each of these limits is refused and the ring keeps all 16; 3 is no
    // power of two and 32 is more than there is.
    for (const size_t asked : {size_t{0}, size_t{1}, size_t{3}, size_t{32}}) {
        qmx_recorder::Ring<Item, 16> ring;
        ring.limit(asked);
        EXPECT_EQ(ring.capacity(), 16u) << "asked " << asked;
    }
}

TEST(RecorderRing, ProducersOnSeveralThreadsLoseOnlyWhatIsCounted) {
    qmx_recorder::Ring<Item, 64> ring;
    constexpr uint32_t kProducers = 4, kEach = 20000;
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&ring, p] {
            for (uint32_t i = 0; i < kEach; ++i) ring.push({p, i});
        });
    }
    // The lowest sequence number still acceptable from each producer. Drops leave gaps, so a jump
    // from 5 to 9 is in order, while 5 after 5 or 4 after 5 is not.
    std::vector<uint32_t> next(kProducers, 0);
    uint64_t received = 0;
    bool ordered = true;
    const auto drain = [&] {
        for (Item item{}; ring.pop(&item); ++received) {
            if (item.producer >= kProducers || item.sequence < next[item.producer]) ordered = false;
            if (item.producer < kProducers) next[item.producer] = item.sequence + 1;
        }
    };
    // Drains once before each join, while producers may still be pushing. Joining without draining
    // cannot hang, since a full ring makes push drop rather than wait.
    for (auto& t : producers) {
        while (t.joinable()) {
            drain();
            t.join();
        }
    }
    // With the producers joined, this collects what they pushed after the last drain; only then
    // can the sum below come out at 4 * 20000 = 80000.
    drain();
    EXPECT_TRUE(ordered) << "each producer's records come out in its own order";
    EXPECT_EQ(received + ring.dropped(), uint64_t{kProducers} * kEach);
}

}  // namespace
