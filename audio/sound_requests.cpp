/*
 * Hands slot numbers from one posting thread to one taking thread without a lock; each side stores
 * only its own index.
 */
#include "audio/sound_requests.h"

#include <atomic>

bool postSoundRequest(SoundRequestRing* ring, int16_t slot) {
    const uint8_t write = std::atomic_ref<uint8_t>(ring->writeIndex).load(std::memory_order_relaxed);
    const uint8_t read = std::atomic_ref<uint8_t>(ring->readIndex).load(std::memory_order_acquire);
    const uint8_t next = static_cast<uint8_t>((write + 1) % kSoundRequestEntries);
    // Equal indices mean empty, so one entry stays unused and a full ring refuses the request.
    if (next == read) return false;
    ring->entries[write] = slot;
    // Released after the entry is written, so a taker that sees the new index also sees the slot.
    std::atomic_ref<uint8_t>(ring->writeIndex).store(next, std::memory_order_release);
    return true;
}

bool takeSoundRequest(SoundRequestRing* ring, int16_t* slot) {
    const uint8_t read = std::atomic_ref<uint8_t>(ring->readIndex).load(std::memory_order_relaxed);
    const uint8_t write = std::atomic_ref<uint8_t>(ring->writeIndex).load(std::memory_order_acquire);
    if (read == write) return false;
    *slot = ring->entries[read];
    std::atomic_ref<uint8_t>(ring->readIndex)
        .store(static_cast<uint8_t>((read + 1) % kSoundRequestEntries), std::memory_order_release);
    return true;
}
