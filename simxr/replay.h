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

// What a scenario asks of a recording: its folder, the space ("grip", "aim"
// or "other") and, for a recording that names them, the base space's id.
struct ReplayRequest {
    std::string recording;
    std::string space = "grip";
    std::optional<int64_t> base;
};

struct Replay {
    ReplayRequest request;
    std::vector<ReplaySample> hands[2];
};

// The field of the request at fault ("recording", "space" or "base") and
// what is wrong.
struct ReplayError {
    std::string field;
    std::string problem;
};

// Reads the poses of the space from a recording's poses.csv, timed from the
// first display time of its frames.csv. Refuses what it cannot play: a
// recording without them, a space it holds no pose of, and poses in several
// base spaces unless one is named.
std::optional<Replay> loadReplay(const ReplayRequest& request, ReplayError& error);

// The recorded pose at `time` after the first display time: a sample
// falling on it as it was recorded; between two tracked samples, the
// straight line between them; otherwise the last sample before it (the
// first one before the recording starts, the last one after it ends).
// Nothing when the hand has no samples.
std::optional<ReplaySample> replayAt(const Replay& replay, int hand, int64_t time);

}  // namespace simxr
