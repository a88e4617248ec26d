// A bounded multi-producer, single-consumer ring of plain records. Pushing
// never blocks and never allocates: a full ring counts the record as dropped.
// (Each slot carries a sequence number, so producers on several threads
// claim slots with one compare-and-swap and the consumer sees a slot only
// once its record is complete.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qmx_recorder {

template <typename Record, size_t kCapacity>
class Ring {
    static_assert((kCapacity & (kCapacity - 1)) == 0, "the capacity is a power of two");

public:
    using RecordType = Record;

    Ring() {
        for (size_t i = 0; i < kCapacity; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
    }

    // Uses only the first `capacity` slots (a power of two from 2 to
    // kCapacity; the slots' sequence numbers need two); only before the
    // first push.
    void limit(size_t capacity) {
        mask_ =
            (capacity < 2 || capacity > kCapacity || (capacity & (capacity - 1)) != 0) ? kCapacity - 1 : capacity - 1;
    }

    bool push(const Record& record) {
        size_t position = head_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[position & mask_];
            const size_t sequence = slot.sequence.load(std::memory_order_acquire);
            const intptr_t lag = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(position);
            if (lag == 0) {
                if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    slot.record = record;
                    slot.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (lag < 0) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return false;
            } else {
                position = head_.load(std::memory_order_relaxed);
            }
        }
    }

    // Consumer only.
    bool pop(Record* record) {
        Slot& slot = slots_[tail_ & mask_];
        const size_t sequence = slot.sequence.load(std::memory_order_acquire);
        if (sequence != tail_ + 1) return false;
        *record = slot.record;
        slot.sequence.store(tail_ + mask_ + 1, std::memory_order_release);
        ++tail_;
        return true;
    }

    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // A new recording counts its own drops; only while nothing pushes.
    void resetDropped() { dropped_.store(0, std::memory_order_relaxed); }
    size_t capacity() const { return mask_ + 1; }

private:
    struct Slot {
        std::atomic<size_t> sequence;
        Record record;
    };
    Slot slots_[kCapacity];
    size_t mask_ = kCapacity - 1;
    std::atomic<size_t> head_{0};
    size_t tail_ = 0;
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace qmx_recorder
