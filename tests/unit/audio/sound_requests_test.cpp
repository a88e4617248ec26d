// The play-request ring between the main thread and the audio thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/sound_requests.h"

namespace {

TEST(SoundRequests, ComeOutInTheOrderTheyWentInAcrossTheWrap) {
    SoundRequestRing ring{};
    int16_t slot = -1;
    EXPECT_FALSE(takeSoundRequest(&ring, &slot));
    int16_t next = 0;
    int16_t expected = 0;
    // Batches of varying size walk the indices around the ring many times.
    for (int round = 0; round < 200; ++round) {
        const int batch = 1 + round % 31;
        for (int i = 0; i < batch; ++i) ASSERT_TRUE(postSoundRequest(&ring, next++));
        for (int i = 0; i < batch; ++i) {
            ASSERT_TRUE(takeSoundRequest(&ring, &slot));
            ASSERT_EQ(slot, expected++);
        }
        ASSERT_FALSE(takeSoundRequest(&ring, &slot));
    }
}

TEST(SoundRequests, HoldThirtyOnePendingAndDropTheThirtySecond) {
    SoundRequestRing ring{};
    for (int16_t i = 0; i < 31; ++i) ASSERT_TRUE(postSoundRequest(&ring, i));
    EXPECT_FALSE(postSoundRequest(&ring, 99));
    int16_t slot = -1;
    ASSERT_TRUE(takeSoundRequest(&ring, &slot));
    EXPECT_EQ(slot, 0);
    EXPECT_TRUE(postSoundRequest(&ring, 31));
    for (int16_t i = 1; i <= 31; ++i) {
        ASSERT_TRUE(takeSoundRequest(&ring, &slot));
        EXPECT_EQ(slot, i);
    }
    EXPECT_FALSE(takeSoundRequest(&ring, &slot));
}

TEST(SoundRequests, PassEveryRequestBetweenTwoThreadsInOrder) {
    SoundRequestRing ring{};
    // Some 1500 times around the ring.
    constexpr int kRequests = 50000;
    // A ring that lost or withheld a request would leave both sides waiting
    // for ever: they give up when none has come through for 30 s. (A bound on
    // the whole run would measure the machine's load instead.)
    constexpr auto kStall = std::chrono::seconds(30);
    std::atomic<bool> givenUp{false};
    std::thread producer([&] {
        for (int i = 0; i < kRequests && !givenUp; ++i) {
            while (!postSoundRequest(&ring, int16_t(i % 30000)) && !givenUp) std::this_thread::yield();
        }
    });
    std::vector<int16_t> received;
    received.reserve(kRequests);
    auto lastArrival = std::chrono::steady_clock::now();
    while (received.size() < size_t(kRequests)) {
        int16_t slot;
        if (takeSoundRequest(&ring, &slot)) {
            received.push_back(slot);
            lastArrival = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastArrival > kStall) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    givenUp = true;
    producer.join();
    ASSERT_EQ(received.size(), size_t(kRequests)) << "requests taken before none came for 30 s";
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(received[size_t(i)], int16_t(i % 30000)) << i;
}

}  // namespace
