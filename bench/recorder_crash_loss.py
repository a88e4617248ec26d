#!/usr/bin/env python3
"""How much of a recording a crash loses: the program on simxr in real time
(90 Hz) with the recording layer, killed (SIGKILL, nothing written out) at a
random moment, run after run. The loss of a stream is the time from the last
frame simxr logged (its log is flushed every frame) back to the last frame
the stream holds. The layer's goal: at most 100 ms.

Run by hand after a native build, with Debian's python3 (the report tool's
reader, used here, needs numpy):
    python3 bench/recorder_crash_loss.py [runs] [flush_ms]
Figures, never pass or fail.
"""
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "recorder")]
from peer_comparison import PROGRAM, LoggedFrames  # noqa: E402
from recorder_overhead import prepare  # noqa: E402
from report import read_csv  # noqa: E402  (leaves out the row the kill may have cut)

GOAL_MS = 100
RUNNING_FRAMES = 200  # the kill comes after these, within KILL_WITHIN_S
KILL_WITHIN_S = 1.0
TIMEOUT = 120


def kill_once(flush_ms):
    directory, env, recording = prepare(0, True, changes={"pacing": "realtime", "stop_after_frames": None})
    if flush_ms:
        env["QMX_RECORDER_FLUSH_MS"] = str(flush_ms)
    logged = LoggedFrames(os.path.join(directory, "frames.jsonl"))
    with open(os.path.join(directory, "console.txt"), "w") as out:
        process = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + TIMEOUT
    while logged() < RUNNING_FRAMES and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    if process.poll() is not None or time.monotonic() >= deadline:
        process.kill()
        sys.exit(f"the program did not run {RUNNING_FRAMES} frames; see {directory}")
    time.sleep(random.uniform(0, KILL_WITHIN_S))
    process.send_signal(signal.SIGKILL)
    process.wait()
    with open(os.path.join(directory, "frames.jsonl")) as f:
        display = [json.loads(line)["display_time"] for line in f if line.endswith("\n")]
    last = display[-1]
    frames = read_csv(os.path.join(recording, "frames.csv"))
    poses = read_csv(os.path.join(recording, "poses.csv"))
    return {
        "frames": (last - int(frames[-1]["display_time_ns"])) / 1e6 if frames else None,
        "poses": (last - display[int(poses[-1]["frame"])]) / 1e6 if poses else None,
    }


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    flush_ms = int(sys.argv[2]) if len(sys.argv) > 2 else None
    print(f"simxr in real time (90 Hz), killed within {KILL_WITHIN_S} s after frame {RUNNING_FRAMES}, "
          f"{runs} runs, writer period {flush_ms or 'default'} ms; goal: at most {GOAL_MS} ms lost")
    losses = [kill_once(flush_ms) for _ in range(runs)]
    for stream in ("frames", "poses"):
        ms = sorted(l[stream] for l in losses if l[stream] is not None)
        empty = sum(1 for l in losses if l[stream] is None)
        print(f"{stream:7} lost ms: median {statistics.median(ms):6.1f}  max {ms[-1]:6.1f}  "
              f"over {GOAL_MS} ms in {sum(1 for v in ms if v > GOAL_MS)} of {len(ms)}"
              + (f"; nothing recorded in {empty}" if empty else ""))


if __name__ == "__main__":
    main()
