#!/usr/bin/env python3
"""What the recording layer adds to an application's main thread, on simxr in
fast mode: the program and Debian's hello_xr, each without and with the layer
and with the layer locating every pose again later (QMX_RECORDER_PREDICTION=1)
(runs alternated, the median of each kept), as main-thread CPU time per frame
and as a share of the frame (the application's own frame time without the
layer, and the 11.1 ms display period at 90 Hz). Then one run with a ring of
two records, which must drop and count, never block: its frame rate beside
the others.

Run by hand after a native build:  python3 bench/recorder_overhead.py [frames] [runs]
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_comparison import BUILD, MANIFEST, PEER, PROGRAM, WARM_UP, LoggedFrames, main_thread_cpu, scenario  # noqa: E402

LAYER_DIR = os.path.join(BUILD, "recorder")
LAYER = "XR_APILAYER_QUANDELMORITEX_recorder"
PERIOD_MS = 1000 / 90
TIMEOUT = 600


def prepare(frames, layer, ring=None, changes=None, prediction=False):
    """A directory of its own with the scenario (256 x 256 per eye, `changes`
    merged over it, a None taking its field out), the environment that runs it
    on simxr, with the layer recording into the directory's "recording" when
    `layer`."""
    directory = tempfile.mkdtemp(prefix="qmx_bench_recorder_")
    s = scenario(directory, frames)
    s["system"] = {"recommended_width": 256, "recommended_height": 256}
    for name, value in (changes or {}).items():
        if value is None:
            s.pop(name, None)
        else:
            s[name] = value
    path = os.path.join(directory, "scenario.json")
    with open(path, "w") as f:
        json.dump(s, f)
    env = dict(os.environ, XR_RUNTIME_JSON=MANIFEST, SIMXR_SCENARIO=path)
    env.setdefault("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")
    for name in ("XR_ENABLE_API_LAYERS", "VK_INSTANCE_LAYERS", "DISPLAY", "QMX_RECORDER_RING_RECORDS",
                 "QMX_RECORDER_PREDICTION"):
        env.pop(name, None)
    recording = os.path.join(directory, "recording")
    if layer:
        env.update(XR_API_LAYER_PATH=LAYER_DIR, XR_ENABLE_API_LAYERS=LAYER, QMX_RECORDER_DIR=recording)
    if ring:
        env["QMX_RECORDER_RING_RECORDS"] = str(ring)
    if prediction:
        env["QMX_RECORDER_PREDICTION"] = "1"
    return directory, env, recording


def run(command, frames, layer, ring=None, ends_by_itself=False, prediction=False):
    directory, env, recording = prepare(frames, layer, ring, prediction=prediction)
    logged = LoggedFrames(os.path.join(directory, "frames.jsonl"))
    with open(os.path.join(directory, "console.txt"), "w") as out:
        process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + TIMEOUT
    start = end = None
    while time.monotonic() < deadline and process.poll() is None:
        n = logged()
        if start is None and n >= WARM_UP:
            start = (n, time.monotonic(), main_thread_cpu(process.pid))
        if n >= frames - 5:
            end = (n, time.monotonic(), main_thread_cpu(process.pid))
            break
        time.sleep(0.002)
    if not ends_by_itself:
        process.send_signal(signal.SIGINT)
    process.wait(timeout=60)
    if start is None or end is None:
        sys.exit(f"{command[0]}: the run did not get through {frames} frames; see {directory}")
    with open(os.path.join(directory, "frames.jsonl")) as f:
        lines = [json.loads(line) for line in f if line.strip()]
    app = [line["app_frame_ns"] / 1e6 for line in lines[WARM_UP:] if line.get("app_frame_ns") is not None]
    result = {
        "cpu_ms": (end[2] - start[2]) * 1000 / (end[0] - start[0]),
        "fps": (end[0] - start[0]) / (end[1] - start[1]),
        "app_ms": statistics.median(app),
    }
    if layer:
        with open(os.path.join(recording, "recording.json")) as f:
            result["streams"] = json.load(f)["streams"]
    return result


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    apps = [("quandelmoritex", [PROGRAM], False), ("hello_xr", [PEER, "-g", "Vulkan", "-s", "Stage"], True)]
    print(f"simxr fast mode, 256 x 256 per eye, {frames} frames, the first {WARM_UP} left out, "
          f"median of {runs} runs each")
    print(f"{'application':16} {'CPU/frame without':>18} {'layer':>16} {'added':>10} {'of frame':>9} "
          f"{'of 11.1 ms':>10} {'fps':>8}")
    for name, command, ends in apps:
        without, with_layer, predicting = [], [], []
        for _ in range(runs):
            without.append(run(command, frames, False, ends_by_itself=ends))
            with_layer.append(run(command, frames, True, ends_by_itself=ends))
            predicting.append(run(command, frames, True, ends_by_itself=ends, prediction=True))
        a = statistics.median(r["cpu_ms"] for r in without)
        frame = statistics.median(r["app_ms"] for r in without)
        print(f"{name:16} {a:15.4f} ms {'':16} {'':10} {'':9} {'':10} "
              f"{statistics.median(r['fps'] for r in without):8.1f}")
        for label, runs_with in (("prediction off", with_layer), ("prediction on", predicting)):
            b = statistics.median(r["cpu_ms"] for r in runs_with)
            added = b - a
            print(f"{'':16} {'':18} {label:>16} {added:+7.4f} ms {100 * added / frame:+8.2f}% "
                  f"{100 * added / PERIOD_MS:+9.3f}% {statistics.median(r['fps'] for r in runs_with):8.1f}")
            dropped = sum(s["dropped"] for s in runs_with[0]["streams"].values())
            print(f"{'':16} {'':18} {'':16} records per run: {runs_with[0]['streams']['poses']['records']} poses, "
                  f"{runs_with[0]['streams']['views']['records']} views, "
                  f"{runs_with[0]['streams']['frames']['records']} frames; dropped {dropped}")
    tight = run([PROGRAM], frames, True, ring=2)
    s = tight["streams"]
    print(f"ring of 2 records: {tight['fps']:.1f} fps; poses {s['poses']['records']} written, "
          f"{s['poses']['dropped']} dropped and counted; frames {s['frames']['records']} written, "
          f"{s['frames']['dropped']} dropped")


if __name__ == "__main__":
    main()
