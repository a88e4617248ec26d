#!/usr/bin/python3
"""How long the report tool takes on a long recording, and how much memory.

    python3 bench/report_speed.py [hours [folder]]

Generates a format-2 recording (default 2 hours) at 90 Hz: four pose rows per
frame (both hands' grip and aim, with call times, velocities and late
re-locations) and the head's two views, a press of start_test and a move of
the right hand, into `folder` (default a temporary one, removed afterwards;
a recording this long is never committed). Then runs recorder/report.py on it
and prints the wall time and the peak resident memory of the run, against the
goals of 20 s and 1.5 GB. Figures, not a pass or fail.
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

HZ = 90
PERIOD_NS = round(1e9 / HZ)
START_NS = 1_000_000_000_000
PRESS_FRAME, MOVE_FRAME = 200, 1300
CHUNK = HZ * 600  # frames written at a time
POSES = "frame,time_ns,call_ns,hand,space,base,result,flags,px,py,pz,qx,qy,qz,qw,vflags,vx,vy,vz,wx,wy,wz," \
        "late_call_ns,late_result,late_flags,late_px,late_py,late_pz,late_qx,late_qy,late_qz,late_qw"
VIEWS = "frame,time_ns,call_ns,base,result,view_flags,view,px,py,pz,qx,qy,qz,qw,fov_left,fov_right,fov_up," \
        "fov_down,late_call_ns,late_result,late_flags,late_px,late_py,late_pz,late_qx,late_qy,late_qz,late_qw"
FRAMES = "frame,display_time_ns,display_period_ns,should_render,wait_blocked_ns,app_frame_ns,wait_result," \
         "end_result,layers"


def write_chunk(folder, first, count, rng):
    frames = np.arange(first, first + count, dtype=np.int64)
    display = START_NS + (frames + 1) * PERIOD_NS
    call = display - 2 * PERIOD_NS + rng.integers(0, 200_000, count)
    table = pd.DataFrame({"frame": frames, "display_time_ns": display, "display_period_ns": PERIOD_NS,
                          "should_render": 1, "wait_blocked_ns": rng.integers(8_000_000, 11_000_000, count),
                          "app_frame_ns": rng.integers(500_000, 3_000_000, count), "wait_result": 0,
                          "end_result": 0, "layers": 1})
    table.to_csv(os.path.join(folder, "frames.csv"), mode="a", header=False, index=False, lineterminator="\n")
    parts = []
    for hand, x in (("left", -0.2), ("right", 0.2)):
        for space in ("grip", "aim"):
            p = np.stack([np.full(count, x), np.full(count, 1.1), np.full(count, -0.35)], axis=1)
            if hand == "right":
                p[frames >= MOVE_FRAME, 2] -= 0.05
            p += rng.normal(0, 0.0003, (count, 3))
            late = p + rng.normal(0, 0.0001, (count, 3))
            part = pd.DataFrame({"frame": frames, "time_ns": display, "call_ns": call, "hand": hand,
                                 "space": space, "base": 0, "result": 0, "flags": 15})
            for i, c in enumerate("xyz"):
                part[f"p{c}"] = p[:, i].astype(np.float32)
            for c, v in zip(("qx", "qy", "qz", "qw"), (0, 0, 0, 1)):
                part[c] = v
            part["vflags"] = 3
            for c in ("vx", "vy", "vz", "wx", "wy", "wz"):
                part[c] = np.float32(0)
            part["late_call_ns"] = display + 50_000_000
            part["late_result"] = 0
            part["late_flags"] = 15
            for i, c in enumerate("xyz"):
                part[f"late_p{c}"] = late[:, i].astype(np.float32)
            for c, v in zip(("late_qx", "late_qy", "late_qz", "late_qw"), (0, 0, 0, 1)):
                part[c] = v
            parts.append(part)
    poses = pd.concat(parts).sort_values(["frame"], kind="stable")
    poses.to_csv(os.path.join(folder, "poses.csv"), mode="a", header=False, index=False, float_format="%.9g",
                 lineterminator="\n")
    views = []
    for view, x in ((0, -0.032), (1, 0.032)):
        v = pd.DataFrame({"frame": frames, "time_ns": display, "call_ns": call, "base": 0, "result": 0,
                          "view_flags": 15, "view": view, "px": np.float32(x), "py": np.float32(1.7), "pz": 0,
                          "qx": 0, "qy": 0, "qz": 0, "qw": 1, "fov_left": -0.785398, "fov_right": 0.785398,
                          "fov_up": 0.785398, "fov_down": -0.785398, "late_call_ns": display + 50_000_000,
                          "late_result": 0, "late_flags": 15, "late_px": np.float32(x), "late_py": np.float32(1.7),
                          "late_pz": 0, "late_qx": 0, "late_qy": 0, "late_qz": 0, "late_qw": 1})
        views.append(v)
    pd.concat(views).sort_values(["frame"], kind="stable").to_csv(
        os.path.join(folder, "views.csv"), mode="a", header=False, index=False, float_format="%.9g",
        lineterminator="\n")


def generate(folder, hours):
    os.makedirs(folder, exist_ok=True)
    total = int(hours * 3600 * HZ)
    for name, header in (("poses.csv", POSES), ("views.csv", VIEWS), ("frames.csv", FRAMES)):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(header + "\n")
    with open(os.path.join(folder, "actions.csv"), "w", encoding="utf-8") as f:
        f.write("frame,action,subaction,active,state,changed,last_change_time_ns\n")
        f.write(f"{PRESS_FRAME},start_test,,1,1,1,{START_NS + (PRESS_FRAME + 1) * PERIOD_NS}\n")
    with open(os.path.join(folder, "profiles.csv"), "w", encoding="utf-8") as f:
        f.write("frame,hand,profile\n0,left,/interaction_profiles/oculus/touch_controller\n"
                "0,right,/interaction_profiles/oculus/touch_controller\n")
    with open(os.path.join(folder, "session_states.csv"), "w", encoding="utf-8") as f:
        f.write("frame,time_ns,state\n-1,0,READY\n")
    rng = np.random.default_rng(7)
    for first in range(0, total, CHUNK):
        write_chunk(folder, first, min(CHUNK, total - first), rng)
        print(f"  generated {min(first + CHUNK, total) / HZ / 60:.0f} of {total / HZ / 60:.0f} minutes",
              file=sys.stderr, flush=True)
    streams = {"poses": ("poses.csv", 4 * total), "views": ("views.csv", 2 * total), "frames": ("frames.csv", total),
               "states": ("session_states.csv", 1), "actions": ("actions.csv", 1), "profiles": ("profiles.csv", 2)}
    header = {"format": 2, "layer": "XR_APILAYER_QUANDELMORITEX_recorder",
              "application": {"name": "bench", "version": 1, "engine": "", "engine_version": 0,
                              "api_version": "1.0.25"},
              "runtime": {"name": "generated", "version": "0"}, "system": {"name": "generated"},
              "clock": "XR_KHR_convert_timespec_time", "prediction": {"enabled": True, "delay_ms": 50},
              "base_spaces": [{"id": 0, "kind": "reference", "type": "STAGE"}], "complete": True, "untracked": 0,
              "streams": {k: {"file": f, "records": n, "dropped": 0, "ring": 32768} for k, (f, n) in streams.items()}}
    with open(os.path.join(folder, "recording.json"), "w", encoding="utf-8") as f:
        json.dump(header, f, indent=1)


def main():
    hours = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    keep = len(sys.argv) > 2
    folder = sys.argv[2] if keep else tempfile.mkdtemp(prefix="qmx_report_bench_")
    try:
        if not os.path.isfile(os.path.join(folder, "recording.json")):
            started = time.monotonic()
            generate(folder, hours)
            print(f"generated in {time.monotonic() - started:.1f} s", file=sys.stderr)
        size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder) if f.endswith(".csv"))
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "recorder", "report.py")
        out = os.path.join(folder, "report")
        started = time.monotonic()
        run = subprocess.run([sys.executable, tool, folder, "--out", out, "--json", os.path.join(folder, "r.json")],
                             stdout=subprocess.DEVNULL)
        seconds = time.monotonic() - started
        peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        print(f"recording: {hours:g} h at {HZ} Hz, {size / 2**20:.0f} MiB of CSV")
        print(f"report: exit status {run.returncode}, {seconds:.1f} s (goal 20 s), "
              f"peak memory {peak_mb:.0f} MB (goal 1500 MB)")
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
