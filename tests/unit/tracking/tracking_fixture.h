// What the tracking tests share: the global arenas and audio engine pointed at
// memory of the test's own, a fresh drift test, and standard output caught
// one write at a time so the console calls of a frame can be read back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "core/memory.h"
#include "tests/support/stdout_capture.h"
#include "tracking/drift_latency.h"

class TrackingTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = g_app;
        savedTest = g_driftTest;
        g_driftTest = kDriftTestStart;

        shortMemory.assign(kShortBytes, 0xAB);
        shortArena.init(shortTable, kShortArenaEntries, shortMemory.data(), shortMemory.data() + shortMemory.size());
        g_app.shortArena = &shortArena;
        engine = std::make_unique<AudioEngine>();
        g_app.audioEngine = engine.get();
    }

    void TearDown() override {
        g_app = saved;
        g_driftTest = savedTest;
    }

    // The start-cue requests posted since the last call.
    std::vector<int16_t> takeCues() {
        std::vector<int16_t> cues;
        int16_t slot = 0;
        while (takeSoundRequest(&engine->requests, &slot)) cues.push_back(slot);
        return cues;
    }

    static constexpr size_t kShortBytes = 2 * 1024 * 1024;
    AppGlobals saved{};
    DriftTest savedTest{};
    alignas(16) ArenaEntry shortTable[kShortArenaEntries]{};
    ShortArena shortArena{};
    std::vector<uint8_t> shortMemory;
    std::unique_ptr<AudioEngine> engine;
};

inline bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool sameBits(const Float3& a, const Float3& b) {
    return sameBits(a.x, b.x) && sameBits(a.y, b.y) && sameBits(a.z, b.z);
}
inline std::string describe(const Float3& v) {
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}
