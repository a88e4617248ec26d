#include "tracking/drift_latency.h"

#include "audio/audio_engine.h"
#include "core/console.h"

DriftTest g_driftTest = kDriftTestStart;

namespace {

constexpr int32_t kDriftStartCue = 1;
constexpr Float3 kSceneBlack{0.0f, 0.0f, 0.0f};
constexpr Float3 kSceneBlue{0.0f, 0.0f, 1.0f};
constexpr Float3 kSceneRed{1.0f, 0.0f, 0.0f};
constexpr Float3 kSceneGreen{0.0f, 1.0f, 0.0f};

void evaluateDrift(DriftTest& test) {
    float maximum = 0.0f;
    for (uint32_t i = 0; i < kDriftMaximumSamples; ++i) {
        const float d = floatAbs(length(subtract(test.samples[0], test.samples[i])));
        if (d > maximum) maximum = d;
    }
    openConsole().write("\nMax Delta from Initial Position: ").writeNumber(double{maximum});

    test.moveThreshold = maximum;
    if (kDriftSmallestThreshold > test.moveThreshold) test.moveThreshold = kDriftSmallestThreshold;
    openConsole().write("\nRequired Move: ").writeNumber(double{test.moveThreshold});

    // The move is measured from the rest position, the mean of every
    // recorded sample: a single sample carries its own noise, and two noisy
    // samples lie up to twice the threshold apart while the hand is still.
    Float3 sum{0.0f, 0.0f, 0.0f};
    for (uint32_t i = 0; i <= kDriftLastSample; ++i) {
        sum.x += test.samples[i].x;
        sum.y += test.samples[i].y;
        sum.z += test.samples[i].z;
    }
    constexpr float kRecordedSamples = float{kDriftLastSample + 1};
    test.reference = Float3{sum.x / kRecordedSamples, sum.y / kRecordedSamples, sum.z / kRecordedSamples};
    test.awaitingMove = true;
    test.sceneColour = kSceneRed;
}

}  // namespace

void stepDriftTest(const TestInput& input) {
    DriftTest& test = g_driftTest;
    if (input.rightLocated) test.lastRightPosition = input.rightPosition;
    const Float3 right = test.lastRightPosition;

    if (input.pressed) {
        openConsole().write("\nPlace the controllers on a static surface.");
        test.sampleCount = 0;
        test.delayFrames = 0;
        test.running = true;
        test.delaying = true;
        test.sceneColour = kSceneBlack;
        playSound(kDriftStartCue);
    }

    bool samplingEnded = false;
    if (test.running) {
        if (test.delaying) {
            if (test.delayFrames == kDriftDelayFrames) {
                test.delaying = false;
                openConsole().write("\nDelay over. Measuring Drift");
                test.sceneColour = kSceneBlue;
            } else {
                ++test.delayFrames;
            }
        } else {
            test.samples[test.sampleCount] = right;
            ++test.sampleCount;
            if (test.sampleCount > kDriftLastSample) {
                test.running = false;
                samplingEnded = true;
            }
        }
    }

    if (samplingEnded) evaluateDrift(test);

    // The frame that ends sampling has only just set the reference.
    if (test.awaitingMove && !samplingEnded) {
        const float d = floatAbs(length(subtract(test.reference, right)));
        if (d > test.moveThreshold) {
            test.awaitingMove = false;
            test.holding = true;
            test.sceneColour = kSceneGreen;
        }
    }

    if (test.holding) {
        ++test.holdFrames;
        if (test.holdFrames > kDriftHoldFrames) {
            openConsole().write("\n=== Test Complete. ===\n");
            test.holding = false;
            test.holdFrames = 0;
            test.sceneColour = kSceneGrey;
        }
    }
}
