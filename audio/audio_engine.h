// The audio engine: its own thread plays short sounds from the sound bank on
// the default output device. Other threads only post play requests.
#pragma once

#include <cstdint>

#include "audio/sound_requests.h"

// Carved zero-filled from the global block and owned by the audio thread,
// except for the request ring it shares with the main thread. The device,
// the private arenas, the bank and the list of playing sounds join it with
// the audio thread.
struct AudioEngine {
    SoundRequestRing requests;
};

// Asks the audio thread to start the sound in this bank slot. Never blocks.
void playSound(int32_t slot);
