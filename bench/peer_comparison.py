#!/usr/bin/env python3
"""Side by side on simxr in fast mode at 1024 x 1024 per eye: the program and
Debian's hello_xr (libopenxr-utils), a peer OpenXR Vulkan application.

For each: frames per second, and the application's time per frame from
xrWaitFrame's return to its xrEndFrame call (simxr's frame log, median and
99th percentile); for the program also its main thread's CPU time per frame.
Run by hand after a native build:  python3 bench/peer_comparison.py [frames]
Figures, never pass or fail.
"""
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "native")
PROGRAM = os.path.join(BUILD, "quandelmoritex")
MANIFEST = os.path.join(BUILD, "simxr", "simxr.json")
PEER = "/usr/bin/hello_xr"
WARM_UP = 300  # frames left out: start-up, the first pipeline uses
TIMEOUT = 600  # seconds a run may take at most


def scenario(directory, frames):
    return {
        "pacing": "fast",
        "system": {"recommended_width": 1024, "recommended_height": 1024},
        # The program runs its test meanwhile, as in use.
        "events": [{"frame": 30, "press": "/user/hand/right/input/a/click"},
                   {"frame": 40, "release": "/user/hand/right/input/a/click"}],
        "log": os.path.join(directory, "frames.jsonl"),
        "stop_after_frames": frames,
    }


def main_thread_cpu(pid):
    """User plus system time of the process's main thread, in seconds."""
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def prepare(frames, log=True):
    """A directory of its own with the scenario, and the environment that runs
    it on simxr with no layers and no display."""
    directory = tempfile.mkdtemp(prefix="qmx_bench_")
    s = scenario(directory, frames)
    if not log:
        del s["log"]
    path = os.path.join(directory, "scenario.json")
    with open(path, "w") as f:
        json.dump(s, f)
    env = dict(os.environ, XR_RUNTIME_JSON=MANIFEST, SIMXR_SCENARIO=path)
    env.setdefault("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")
    for name in ("XR_ENABLE_API_LAYERS", "VK_INSTANCE_LAYERS", "DISPLAY"):
        env.pop(name, None)
    return directory, env


class LoggedFrames:
    """The frames in simxr's log so far. Each look reads only what was added
    since the last one: the log grows by a line a frame, and reading it whole
    every few milliseconds would take CPU from the run being measured."""

    def __init__(self, log):
        self.log = log
        self.file = None
        self.count = 0

    def __call__(self):
        if self.file is None:
            try:
                self.file = open(self.log, "rb")
            except FileNotFoundError:
                return 0
        self.count += self.file.read().count(b"\n")
        return self.count


def run(name, command, frames, ends_by_itself):
    directory, env = prepare(frames)
    log = os.path.join(directory, "frames.jsonl")
    logged_frames = LoggedFrames(log)
    with open(os.path.join(directory, "console.txt"), "w") as out:
        # hello_xr ends when its standard input gives a key (or ends): keep it open.
        process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + TIMEOUT
    start = None
    # Sampled at the first frame after the warm-up and at the last frame.
    while time.monotonic() < deadline and process.poll() is None:
        n = logged_frames()
        if start is None and n >= WARM_UP:
            start = (n, time.monotonic(), main_thread_cpu(process.pid))
        if n >= frames:
            break
        time.sleep(0.005)
    end = (logged_frames(), time.monotonic(), main_thread_cpu(process.pid) if process.poll() is None else None)
    if not ends_by_itself:
        process.send_signal(signal.SIGINT)
    process.wait(timeout=60)
    if start is None:
        sys.exit(f"{name}: fewer than {WARM_UP} frames; see {directory}")

    with open(log) as f:
        lines = [json.loads(line) for line in f if line.strip()]
    app = sorted(line["app_frame_ns"] / 1e6 for line in lines[WARM_UP:]
                 if line.get("app_frame_ns") is not None and line.get("ended"))
    measured = end[0] - start[0]
    fps = measured / (end[1] - start[1])
    result = {
        "name": name,
        "frames": measured,
        "fps": fps,
        "median_ms": statistics.median(app),
        "p99_ms": app[min(len(app) - 1, int(0.99 * len(app)))],
    }
    if end[2] is not None:
        result["cpu_ms_per_frame"] = (end[2] - start[2]) * 1000 / measured
    return result


def program_cpu_without_log(frames):
    """The program's main-thread CPU per frame with simxr writing no frame log:
    the difference between two runs of different lengths, each read when the
    session has exited, so that start-up falls out."""
    totals = []
    for n in (WARM_UP, frames):
        directory, env = prepare(n, log=False)
        console = os.path.join(directory, "console.txt")
        with open(console, "w") as out:
            process = subprocess.Popen([PROGRAM], env=env, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and "[8] Exiting" not in open(console).read():
            time.sleep(0.005)
        totals.append(main_thread_cpu(process.pid))
        process.send_signal(signal.SIGINT)
        process.wait(timeout=60)
    return (totals[1] - totals[0]) * 1000 / (frames - WARM_UP)


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    results = [
        run("quandelmoritex", [PROGRAM], frames, ends_by_itself=False),
        run("hello_xr", [PEER, "-g", "Vulkan", "-s", "Stage"], frames, ends_by_itself=True),
    ]
    print(f"simxr fast mode, 1024 x 1024 per eye, {frames} frames, the first {WARM_UP} left out")
    print(f"{'application':16} {'fps':>8} {'frame median':>13} {'frame p99':>10} {'main-thread CPU/frame':>22}")
    for r in results:
        cpu = f"{r['cpu_ms_per_frame']:.3f} ms" if "cpu_ms_per_frame" in r else "-"
        print(f"{r['name']:16} {r['fps']:8.1f} {r['median_ms']:10.3f} ms {r['p99_ms']:7.3f} ms {cpu:>22}")
    # The runtime runs on the application's main thread: simxr's frame log
    # (JSON per frame) is part of the figures above.
    print(f"quandelmoritex main-thread CPU/frame with no frame log: {program_cpu_without_log(frames):.3f} ms")


if __name__ == "__main__":
    main()
