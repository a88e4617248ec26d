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

constexpr char kUnknownSpaceLine[] = "\nThe play space was recentred by an unknown amount: the test starts again.";

void startMeasurement(DriftTest& test) {
    openConsole().write("\nPlace the controllers on a static surface.");
    test.sampleCount = 0;
    test.delayFrames = 0;
    test.running = true;
    test.delaying = true;
    test.sceneColour = kSceneBlack;
    playSound(kDriftStartCue);
}

// v turned back by the unit quaternion q: v + 2w(u x v) + 2u x (u x v) with
// u the conjugate's axis.
Float3 turnBack(Quaternion q, Float3 v) {
    const float ux = -q.x, uy = -q.y, uz = -q.z, w = q.w;
    const float cx = uy * v.z - uz * v.y, cy = uz * v.x - ux * v.z, cz = ux * v.y - uy * v.x;
    const float ccx = uy * cz - uz * cy, ccy = uz * cx - ux * cz, ccz = ux * cy - uy * cx;
    return Float3{v.x + 2.0f * (w * cx + ccx), v.y + 2.0f * (w * cy + ccy), v.z + 2.0f * (w * cz + ccz)};
}

bool finite(float f) { return f - f == 0.0f; }

// A pose the test can rely on: finite, with a unit turn.
bool usablePose(const SpaceChange& change) {
    const Quaternion& q = change.turn;
    const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    return finite(n) && floatAbs(n - 1.0f) < 0.01f && finite(change.origin.x) && finite(change.origin.y) &&
           finite(change.origin.z);
}

// Each position located before the change is told again in the new space;
// those located from its time on already are.
void carryIntoNewSpace(DriftTest& test, const SpaceChange& change) {
    const auto carry = [&](Float3& p, int64_t located) {
        if (located < change.time) p = turnBack(change.turn, subtract(p, change.origin));
    };
    for (uint32_t i = 0; i < test.sampleCount; ++i) carry(test.samples[i], test.sampleTimes[i]);
    carry(test.reference, test.referenceTime);
    carry(test.lastRightPosition, test.lastRightTime);
}

// Nothing held can be carried into a space whose place is unknown: a
// measurement or a move wait starts again from the delay. A finished
// detection (the hold) stands.
void restartInUnknownSpace(DriftTest& test) {
    if (!test.running && !test.awaitingMove) return;
    openConsole().write(kUnknownSpaceLine);
    test.awaitingMove = false;
    startMeasurement(test);
}

void applyDueSpaceChanges(DriftTest& test, int64_t now) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < test.pendingChangeCount; ++i) {
        const SpaceChange change = test.pendingChanges[i];
        if (change.time > now) {
            test.pendingChanges[kept++] = change;
        } else if (change.known) {
            carryIntoNewSpace(test, change);
        } else {
            restartInUnknownSpace(test);
        }
    }
    test.pendingChangeCount = kept;
}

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
    test.referenceTime = test.sampleTimes[0];
    for (uint32_t i = 1; i <= kDriftLastSample; ++i) {
        if (test.sampleTimes[i] > test.referenceTime) test.referenceTime = test.sampleTimes[i];
    }
    test.awaitingMove = true;
    test.sceneColour = kSceneRed;
}

}  // namespace

void noteDriftTestSpaceChange(const SpaceChange& change) {
    DriftTest& test = g_driftTest;
    SpaceChange noted = change;
    if (!usablePose(noted)) noted.known = false;
    if (test.pendingChangeCount < kDriftPendingSpaceChanges) {
        test.pendingChanges[test.pendingChangeCount++] = noted;
        return;
    }
    // No room to follow one more: from the earlier of the two on, where the
    // space lies is as good as unknown.
    SpaceChange& last = test.pendingChanges[kDriftPendingSpaceChanges - 1];
    last = SpaceChange{last.time < noted.time ? last.time : noted.time, false, Quaternion{0.0f, 0.0f, 0.0f, 1.0f},
                       Float3{0.0f, 0.0f, 0.0f}};
}

void stepDriftTest(const TestInput& input) {
    DriftTest& test = g_driftTest;
    applyDueSpaceChanges(test, input.time);
    if (input.rightLocated) {
        test.lastRightPosition = input.rightPosition;
        test.lastRightTime = input.time;
    }
    const Float3 right = test.lastRightPosition;

    if (input.pressed) startMeasurement(test);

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
            test.sampleTimes[test.sampleCount] = test.lastRightTime;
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
