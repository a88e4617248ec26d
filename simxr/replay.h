// A recording of the recording layer played back: each hand's poses and
// tracking by time, so that a trace of a real headset drives simxr's
// controllers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simxr {

struct ReplaySample {
    int64_t time = 0;  // ns after the recording's first display time
    float position[3] = {};
    float orientation[4] = {0, 0, 0, 1};
    bool tracked = false;           // orientation and position valid
    bool orientationValid = false;  // at least the orientation
    // Between two tracked samples, the rates of the blend (m/s, rad/s in the
    // stage); 0 elsewhere.
    float velocity[3] = {};
    float angularVelocity[3] = {};
};

struct Replay {
    std::string recording;  // the folder the layer wrote
    std::string space = "grip";
    std::vector<ReplaySample> hands[2];
};

// Reads the poses of `space` ("grip", "aim" or "other") from a recording's
// poses.csv, timed from the first display time of its frames.csv. On a fault
// fills `error` with the problem; `spaceMissing` tells a recording that
// holds no pose of `space` from one that cannot be read.
std::optional<Replay> loadReplay(const std::string& recording, const std::string& space, std::string& error,
                                 bool& spaceMissing);

// The recorded pose at `time` after the first display time: a sample
// falling on it as it was recorded; between two tracked samples, the
// straight line between them; otherwise the last sample before it (the
// first one before the recording starts, the last one after it ends).
// Nothing when the hand has no samples.
std::optional<ReplaySample> replayAt(const Replay& replay, int hand, int64_t time);

}  // namespace simxr
