#!/usr/bin/env python3
"""What a runtime that keeps failing costs: the program on simxr whose every
xrWaitFrame answers XR_ERROR_RUNTIME_FAILURE (a crashed compositor), for a
given time (a minute by default), then Ctrl+C. Prints the program's CPU time
over the wall time (every thread, user and system) and the console's bytes,
against the goal of under 2 % of a core and under 10 kB of console in a
minute. Run with the OpenXR core validation layer (as the tests do) with
--validation.

Run by hand after a native build:
    python3 bench/lasting_failure.py [seconds] [--validation]
Figures, never pass or fail.
"""
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from peer_comparison import PROGRAM, prepare  # noqa: E402

GOAL_CORE_PERCENT = 2.0
GOAL_CONSOLE_BYTES_PER_MINUTE = 10_000
SETTLE_S = 2  # start-up, left out of the figures


def cpu_seconds(pid):
    """User plus system time of the whole process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    seconds = float(args[0]) if args else 60.0
    validation = "--validation" in sys.argv
    directory, env = prepare(0, log=False)
    path = env["SIMXR_SCENARIO"]
    with open(path) as f:
        s = json.load(f)
    del s["stop_after_frames"]
    s["faults"] = [{"function": "xrWaitFrame", "result": "XR_ERROR_RUNTIME_FAILURE"}]
    with open(path, "w") as f:
        json.dump(s, f)
    if validation:
        env["XR_ENABLE_API_LAYERS"] = "XR_APILAYER_LUNARG_core_validation"
        env["XR_CORE_VALIDATION_EXPORT_TYPE"] = "text"
        env["XR_CORE_VALIDATION_FILE_NAME"] = os.path.join(directory, "xr_validation.txt")
    console = os.path.join(directory, "console.txt")
    with open(console, "w") as out:
        process = subprocess.Popen([PROGRAM], env=env, stdout=out, stderr=subprocess.DEVNULL)
    time.sleep(SETTLE_S)
    start_cpu, start_wall, start_bytes = cpu_seconds(process.pid), time.monotonic(), os.path.getsize(console)
    time.sleep(seconds)
    cpu, wall, grown = (cpu_seconds(process.pid) - start_cpu, time.monotonic() - start_wall,
                        os.path.getsize(console) - start_bytes)
    process.send_signal(signal.SIGINT)
    code = process.wait(timeout=30)
    with open(console, "rb") as f:
        text = f.read()
    at_exit = len(text) - start_bytes - grown
    percent = 100 * cpu / wall
    per_minute = 60 * grown / wall
    print(f"every xrWaitFrame failing, {wall:.1f} s{' with the OpenXR validation layer' if validation else ''}:")
    print(f"  CPU {cpu:.2f} s = {percent:.2f} % of a core (goal under {GOAL_CORE_PERCENT} %)")
    print(f"  console {grown} bytes = {per_minute:.0f} bytes a minute, {at_exit} more at the shutdown "
          f"(goal under {GOAL_CONSOLE_BYTES_PER_MINUTE} a minute)")
    print(f"  exit code {code}; the console's last line: {text.decode(errors='replace').splitlines()[-1]!r}")
    print(f"  (files in {directory})")


if __name__ == "__main__":
    main()
