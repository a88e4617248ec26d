// Play requests from the main thread to the audio thread: a single-producer,
// single-consumer ring without locks, ordered by release and acquire on its
// one-byte indices.
#pragma once

#include <cstdint>

constexpr uint8_t kSoundRequestEntries = 32;

struct SoundRequestRing {
    uint8_t writeIndex;  // written by the producer only
    uint8_t readIndex;   // written by the consumer only
    int16_t entries[kSoundRequestEntries];
};

// Producer side. A request posted while 31 are pending is dropped (false):
// one more would make the ring look empty and lose them all.
bool postSoundRequest(SoundRequestRing* ring, int16_t slot);

// Consumer side: the oldest pending request, or false when there is none.
bool takeSoundRequest(SoundRequestRing* ring, int16_t* slot);
