#!/usr/bin/env python3
"""Side by side on simxr in fast mode at 1024 x 1024 per eye: the program,
Debian's hello_xr (libopenxr-utils), a peer OpenXR Vulkan application, and
the floor (bench/headset_floor.cpp: the headset pass's attachments and
pipeline drawing one full-screen quad for both eyes, with no runtime).

The three run in turn, round after round, so that a change in the machine's
load falls on all of them; each round gives the program's frame period over
the floor's and over the peer's, printed as min / median / max over the
rounds. Then one profiled run of the program and of the peer splits the
main thread's CPU per frame into the application's own code, the runtime's
(simxr with its frame log, and the OpenXR loader), the Vulkan driver's and
the rest (perf samples, each given to the first of those its call stack
passes through from the top).

No run loads a Vulkan layer: hello_xr enables the validation layer by itself
whenever one is installed, so every run gets an empty layer path.
Run by hand after a native build with -DQMX_BUILD_BENCH=ON:
  python3 bench/peer_comparison.py [frames [rounds]]
Figures, never pass or fail.
"""
import collections
import json
import os
import re
import shutil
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
PEER_COMMAND = [PEER, "-g", "Vulkan", "-s", "Stage"]
FLOOR = os.path.join(BUILD, "bench", "qmx_bench_headset_floor")
SIZE = 1024
SAMPLE_HZ = 4999  # perf's sampling rate on the main thread, while it runs
WARM_UP = 300  # frames left out: start-up, the first pipeline uses
TIMEOUT = 600  # seconds a run may take at most


def scenario(directory, frames):
    return {
        "pacing": "fast",
        "system": {"recommended_width": SIZE, "recommended_height": SIZE},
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
    no_layers = os.path.join(directory, "no-vulkan-layers")
    os.mkdir(no_layers)
    env = dict(os.environ, XR_RUNTIME_JSON=MANIFEST, SIMXR_SCENARIO=path, VK_LAYER_PATH=no_layers)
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


# Shared objects by what they are part of; the first match from the top of
# a sample's call stack names the part the sample is given to. The C and C++
# runtime libraries and the kernel are passed over: their time is their
# caller's.
PARTS = [
    ("runtime", re.compile(r"libsimxr\.so|libopenxr_loader\.so")),
    ("driver", re.compile(r"libvulkan|libLLVM|libdrm|libvolk")),
]
PASSED_OVER = re.compile(r"libc\.so|libstdc\+\+|libm\.so|libgcc_s|ld-linux|\[kernel|\[vdso\]|\[unknown\]|^$")


def part_of(dso, own):
    if os.path.basename(dso) == own:
        return "own"
    for name, pattern in PARTS:
        if pattern.search(dso):
            return name
    return None if PASSED_OVER.search(dso) else "other"


def cpu_split(data, own, frames):
    """The main thread's CPU per frame (ms) by part, from perf's samples."""
    script = subprocess.run(["perf", "script", "-i", data, "-F", "period,ip,dso"],
                            capture_output=True, text=True, check=True).stdout
    totals = collections.Counter()
    for sample in script.split("\n\n"):
        lines = sample.strip().split("\n")
        if not lines or not lines[0].strip():
            continue
        period = int(lines[0].split()[0])
        part = "other"
        for line in lines[1:]:
            m = re.search(r"\((.*)\)\s*$", line)
            found = part_of(m.group(1), own) if m and m.group(1) != "inlined" else None
            if found:
                part = found
                break
        totals[part] += period
    return {part: ns / 1e6 / frames for part, ns in totals.items()}


def start_profile(pid, data):
    return subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(SAMPLE_HZ),
                             "--call-graph", "dwarf,16384", "-t", str(pid), "-o", data],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run(name, command, frames, ends_by_itself, profile=False):
    directory, env = prepare(frames)
    log = os.path.join(directory, "frames.jsonl")
    data = os.path.join(directory, "perf.data")
    logged_frames = LoggedFrames(log)
    with open(os.path.join(directory, "console.txt"), "w") as out:
        # hello_xr ends when its standard input gives a key (or ends): keep it open.
        process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + TIMEOUT
    start = None
    profiler = None
    # Sampled at the first frame after the warm-up and at the last frame.
    while time.monotonic() < deadline and process.poll() is None:
        n = logged_frames()
        if start is None and n >= WARM_UP:
            start = (n, time.monotonic(), main_thread_cpu(process.pid))
            if profile:
                profiler = start_profile(process.pid, data)
        if n >= frames:
            break
        time.sleep(0.005)
    end = (logged_frames(), time.monotonic(), main_thread_cpu(process.pid) if process.poll() is None else None)
    if profiler is not None:
        profiler.send_signal(signal.SIGINT)
        profiler.wait(timeout=120)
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
        "period_ms": 1000 / fps,
        "median_ms": statistics.median(app),
        "p99_ms": app[min(len(app) - 1, int(0.99 * len(app)))],
    }
    if end[2] is not None:
        result["cpu_ms_per_frame"] = (end[2] - start[2]) * 1000 / measured
    if profiler is not None:
        result["split"] = cpu_split(data, os.path.basename(command[0]), measured)
    shutil.rmtree(directory, ignore_errors=True)
    return result


def floor(frames):
    """The floor's time per frame (ms) over as many frames, warm-up left out."""
    env = dict(os.environ)
    env.setdefault("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")
    for name in ("VK_INSTANCE_LAYERS", "DISPLAY"):
        env.pop(name, None)
    out = subprocess.run([FLOOR, str(frames), str(SIZE)], env=env, capture_output=True, text=True,
                         timeout=TIMEOUT).stdout
    m = re.search(r"floor_ms_per_frame ([0-9.]+)", out)
    if not m:
        sys.exit(f"the floor printed no figure: {out}")
    return float(m.group(1))


def spread(values):
    return f"{min(values):7.3f} {statistics.median(values):7.3f} {max(values):7.3f}"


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
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 1500
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if not os.path.exists(FLOOR):
        sys.exit(f"no {FLOOR}: configure the native build with -DQMX_BUILD_BENCH=ON and build it")
    print(f"simxr fast mode, {SIZE} x {SIZE} per eye, {frames} frames a run, the first {WARM_UP} left out, "
          f"{rounds} rounds")
    print(f"{'round':6} {'program ms':>11} {'floor ms':>9} {'peer ms':>8} {'program/floor':>14} {'program/peer':>13}")
    program, floors, peer = [], [], []
    for r in range(rounds):
        program.append(run("quandelmoritex", [PROGRAM], frames, ends_by_itself=False)["period_ms"])
        floors.append(floor(frames - WARM_UP))
        peer.append(run("hello_xr", PEER_COMMAND, frames, ends_by_itself=True)["period_ms"])
        print(f"{r + 1:6} {program[-1]:11.3f} {floors[-1]:9.3f} {peer[-1]:8.3f} "
              f"{program[-1] / floors[-1]:14.3f} {program[-1] / peer[-1]:13.3f}")
    print(f"{'':16} {'min':>7} {'median':>7} {'max':>7}   (frame period: wall time per frame)")
    print(f"{'program ms':16} {spread(program)}")
    print(f"{'floor ms':16} {spread(floors)}")
    print(f"{'peer ms':16} {spread(peer)}")
    print(f"{'program/floor':16} {spread([p / f for p, f in zip(program, floors)])}")
    print(f"{'program/peer':16} {spread([p / q for p, q in zip(program, peer)])}")

    if shutil.which("perf") is None:
        print("no perf (Debian's linux-perf): the main thread's CPU is not split")
    else:
        print("main-thread CPU per frame in ms, by part (one profiled run each):")
        print(f"{'application':16} {'own':>7} {'runtime':>8} {'driver':>7} {'other':>7} {'all':>7}")
        for name, command, by_itself in (("quandelmoritex", [PROGRAM], False), ("hello_xr", PEER_COMMAND, True)):
            split = run(name, command, frames, by_itself, profile=True)["split"]
            parts = [split.get(part, 0.0) for part in ("own", "runtime", "driver", "other")]
            print(f"{name:16} {parts[0]:7.3f} {parts[1]:8.3f} {parts[2]:7.3f} {parts[3]:7.3f} {sum(parts):7.3f}")
    # The runtime runs on the application's main thread: simxr's frame log
    # (JSON per frame) is part of the runtime's figures above.
    print(f"quandelmoritex main-thread CPU/frame with no frame log: {program_cpu_without_log(frames):.3f} ms")


if __name__ == "__main__":
    main()
