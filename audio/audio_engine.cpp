#include "audio/audio_engine.h"

#include "app/memory.h"

void playSound(int32_t slot) { postSoundRequest(&g_app.audioEngine->requests, static_cast<int16_t>(slot)); }
