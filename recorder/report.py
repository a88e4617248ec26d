#!/usr/bin/python3
"""The report on a recording of the recording layer: per hand and space the
sample count, true rate, mean, sigma and RMS per axis, the largest distance
from the first sample, sliding-window jitter, tracking-loss gaps and jumps;
the drift test as the program would have run it on these poses; a console
table, PNG and SVG plots and one HTML page.

    report.py RECORDING [--out DIR] [--json FILE]
    report.py --compare A B [--out DIR] [--json FILE]
"""

import argparse
import csv
import html
import io
import json
import math
import os
import sys

import numpy as np

VALID = 0x1 | 0x2  # XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT
AXES = ("x", "y", "z")

# The program's drift test (frames are rendered frames).
DELAY_FRAMES = 300
LAST_SAMPLE = 300  # samples 0 to 300; the maximum looks at 0 to 299, the rest position is their mean
HOLD_FRAMES = 300
SMALLEST_MOVE = np.float32(0.0005)
START_ACTION = "start_test"
# How long a distance above the threshold must last to be a move of the hand
# rather than a spike of the tracking.
MOVE_HOLDS_FRAMES = 10


# ---- reading

def read_csv(path):
    """The rows of a stream; a last line a crash cut short is left out."""
    with open(path, newline="") as f:
        text = f.read()
    # The writer ends every row with its line end, so text after the last one
    # is a row the crash cut, even when it has all its fields (a number cut
    # short still parses).
    text = text[: text.rfind("\n") + 1]
    reader = csv.DictReader(io.StringIO(text, newline=""))
    return [row for row in reader if None not in row.values() and None not in row]


def load(directory):
    with open(os.path.join(directory, "recording.json")) as f:
        header = json.load(f)
    streams = {name: read_csv(os.path.join(directory, s["file"])) for name, s in header["streams"].items()}
    return {"directory": directory, "header": header, **streams}


# ---- the program's console number format

def _power_of_ten(n):
    result, factor = 1.0, (10.0 if n >= 0 else 1.0 / 10.0)
    for _ in range(abs(n)):
        result *= factor
    return result


def _t32(v):
    if v >= 2147483648.0 or v < -2147483648.0:
        return -2147483648
    return int(v)


def _t64(v):
    if v >= 9223372036854775808.0 or v < -9223372036854775808.0:
        return -9223372036854775808
    return int(v)


def _mod10(v):
    return int(math.fmod(v, 10))


def format_number(x):
    """The text the program's console gives a number."""
    x = float(x)
    if x != x:
        return "nan"
    if x > 1.7976931348623157e308:
        return "inf"
    if x < -1.7976931348623157e308:
        return "-inf"
    negative = x < 0
    if negative:
        x = -x
    if x - 0.00000001 < 0:
        return "0"
    last = 0
    for j in range(1, 7):
        if _mod10(_t32(x * _power_of_ten(j))) > 0:
            last = j
    k = 1
    while _t32(x * _power_of_ten(-k)) != 0:
        k += 1
    text = ""
    if k + last + 2 > 24:
        text += "~"
    if negative:
        text += "-"
    for l in range(1, k + 1):
        if len(text) + 2 > 23:
            break
        text += str(abs(_mod10(_t64(x * _power_of_ten(l - k)))))
    if last > 0:
        text += "."
        for m in range(1, last + 1):
            if len(text) + 1 > 23:
                break
            text += str(abs(_mod10(_t32(x * _power_of_ten(m)))))
    return text


# ---- statistics per hand and space

def to_world(p):
    """An OpenXR position (x, y, z) in the program's world frame: (x, -z, y), float32."""
    return np.array([np.float32(p[0]), -np.float32(p[2]), np.float32(p[1])], dtype=np.float32)


def world_distance(a, b):
    """|a - b| of two world positions as the program computes it: float32,
    summed as (x*x + y*y) + z*z."""
    d = (a - b).astype(np.float32)
    squared = np.float32(np.float32(d[0] * d[0]) + np.float32(d[1] * d[1]))
    squared = np.float32(squared + np.float32(d[2] * d[2]))
    return np.float32(abs(np.sqrt(squared, dtype=np.float32)))


def rest_position(samples):
    """The mean of the recorded samples as the program takes it: float32
    sums in order, each divided by the count."""
    total = np.zeros(3, dtype=np.float32)
    for p in samples:
        total = (total + p).astype(np.float32)
    return (total / np.float32(len(samples))).astype(np.float32)


def streams_of(rec):
    """Rows of poses per (hand, space), in recorded order."""
    groups = {}
    for row in rec["poses"]:
        groups.setdefault((row["hand"], row["space"]), []).append(row)
    return groups


def stats_of(rows, window, jump_mm):
    frames = np.array([int(r["frame"]) for r in rows], dtype=np.int64)
    times = np.array([int(r["time_ns"]) for r in rows], dtype=np.int64)
    valid = np.array([int(r["result"]) >= 0 and (int(r["flags"]) & VALID) == VALID for r in rows])
    positions = np.array([[float(r["px"]), float(r["py"]), float(r["pz"])] for r in rows], dtype=np.float32)
    good = positions[valid]
    result = {"locates": len(rows), "samples": int(valid.sum())}
    if len(good) == 0:
        return result
    t = times[valid]
    span = (t[-1] - t[0]) / 1e9
    result["rate_hz"] = (len(good) - 1) / span if span > 0 else None
    first = good[0]
    deviation = (good.astype(np.float64) - first.astype(np.float64)) * 1000.0
    result["mean_mm"] = dict(zip(AXES, (good.astype(np.float64).mean(axis=0) * 1000).tolist()))
    result["sigma_mm"] = dict(zip(AXES, (good.astype(np.float64).std(axis=0) * 1000).tolist()))
    result["rms_mm"] = dict(zip(AXES, np.sqrt((deviation ** 2).mean(axis=0)).tolist()))
    first_world = to_world(first)
    distances = np.array([world_distance(first_world, to_world(p)) for p in good], dtype=np.float32)
    result["max_delta_m"] = float(distances.max())
    result["max_delta_frame"] = int(frames[valid][int(distances.argmax())])
    # Jitter: the 3D spread (root of the summed axis variances) in each window.
    if len(good) >= window:
        spreads = []
        for start in range(0, len(good) - window + 1):
            spreads.append(math.sqrt(float(good[start:start + window].astype(np.float64).var(axis=0).sum())))
        result["jitter_window"] = window
        result["jitter_mm"] = {"median": float(np.median(spreads)) * 1000, "max": float(max(spreads)) * 1000}
    # Loss gaps: runs of locates without a valid position, in frames.
    gaps, start = [], None
    for i, ok in enumerate(valid):
        if not ok and start is None:
            start = i
        if ok and start is not None:
            gaps.append({"from_frame": int(frames[start]), "to_frame": int(frames[i]),
                         "frames": int(frames[i] - frames[start]), "ms": (times[i] - times[start]) / 1e6})
            start = None
    if start is not None:
        gaps.append({"from_frame": int(frames[start]), "to_frame": None,
                     "frames": int(frames[-1] - frames[start] + 1), "ms": None})
    result["gaps"] = gaps
    # Jumps: steps between consecutive valid samples longer than jump_mm.
    steps = np.linalg.norm(np.diff(good.astype(np.float64), axis=0), axis=1) * 1000 if len(good) > 1 else []
    result["jumps"] = [{"frame": int(frames[valid][i + 1]), "mm": float(s)} for i, s in enumerate(steps)
                       if s > jump_mm]
    result["series"] = {"frames": frames[valid].tolist(), "time_s": ((t - t[0]) / 1e9).tolist(),
                        "deviation_mm": deviation.tolist()}
    return result


# ---- the drift test as the program runs it

def rendered_frames(rec):
    return [int(f["frame"]) for f in rec["frames"] if f["should_render"] == "1" and f["end_result"] == "0"]


def drift_test(rec):
    """What the program would have printed, and when its room turned green,
    from the recording alone."""
    presses = {int(a["frame"]) for a in rec["actions"]
               if a["action"] == START_ACTION and a["state"] == "1" and a["changed"] == "1"}
    right = {}
    for row in rec["poses"]:
        if row["hand"] == "right" and row["space"] == "grip":
            right[int(row["frame"])] = row  # the last locate of the frame counts
    times = {int(f["frame"]): int(f["display_time_ns"]) for f in rec["frames"]}
    last = np.zeros(3, dtype=np.float32)
    running = delaying = awaiting = holding = False
    delay = count = hold = 0
    samples = []
    reference, threshold = None, None
    runs = []
    current = None
    for frame in rendered_frames(rec):
        row = right.get(frame)
        if row is not None and int(row["result"]) >= 0 and (int(row["flags"]) & VALID) == VALID:
            last = to_world((float(row["px"]), float(row["py"]), float(row["pz"])))
        if frame in presses:
            running, delaying, delay, samples = True, True, 0, []
            current = {"press_frame": frame, "press_time_ns": times.get(frame)}
            runs.append(current)
        sampling_ended = False
        if running:
            if delaying:
                if delay == DELAY_FRAMES:
                    delaying = False
                    current["sampling_from_frame"] = None
                else:
                    delay += 1
            else:
                if not samples:
                    current["sampling_from_frame"] = frame
                samples.append(last.copy())
                if len(samples) > LAST_SAMPLE:
                    running = False
                    maximum = np.float32(0)
                    for i in range(LAST_SAMPLE):
                        d = world_distance(samples[0], samples[i])
                        if d > maximum:
                            maximum = d
                    threshold = maximum if maximum >= SMALLEST_MOVE else SMALLEST_MOVE
                    reference = rest_position(samples)
                    awaiting, sampling_ended = True, True
                    current.update({
                        "sampling_to_frame": frame,
                        "max_delta_m": float(maximum),
                        "required_move_m": float(threshold),
                        "printed": ["Max Delta from Initial Position: " + format_number(float(maximum)),
                                    "Required Move: " + format_number(float(threshold))],
                        "reference": reference.tolist(),
                    })
                    owner = current
        # The frame that ends the sampling has only just set the reference.
        if awaiting and not sampling_ended and world_distance(reference, last) > threshold:
            awaiting, holding, hold = False, True, 0
            owner["green_frame"] = frame
            owner["green_time_ns"] = times.get(frame)
            owner["green_before_move"] = not moved_for_good(rec, right, frame, reference, threshold)
        if holding:
            hold += 1
            if hold > HOLD_FRAMES:
                holding = False
                owner["complete_frame"] = frame
    return runs


def moved_for_good(rec, right, green, reference, threshold):
    """Whether the hand stays beyond the threshold for MOVE_HOLDS_FRAMES
    located frames from the green one: a real move, not a spike."""
    seen = 0
    for frame in sorted(f for f in right if f >= green):
        row = right[frame]
        if (int(row["flags"]) & VALID) != VALID:
            continue
        p = to_world((float(row["px"]), float(row["py"]), float(row["pz"])))
        if not world_distance(reference, p) > threshold:
            return False
        seen += 1
        if seen >= MOVE_HOLDS_FRAMES:
            return True
    return seen > 0


# ---- the report

def analyse(rec, window, jump_mm):
    streams = {f"{hand} {space}": stats_of(rows, window, jump_mm)
               for (hand, space), rows in sorted(streams_of(rec).items())}
    frames = rec["frames"]
    blocked = [int(f["wait_blocked_ns"]) for f in frames]
    app = [int(f["app_frame_ns"]) for f in frames if f["app_frame_ns"]]
    header = rec["header"]
    return {
        "recording": rec["directory"],
        "application": header["application"]["name"],
        "runtime": f'{header["runtime"]["name"]} {header["runtime"]["version"]}',
        "system": (header.get("system") or {}).get("name"),
        "profiles": [f'{p["hand"]}: {p["profile"]} (frame {p["frame"]})' for p in rec["profiles"]],
        "frames": len(frames),
        "dropped": {name: s["dropped"] for name, s in header["streams"].items()},
        "complete": header.get("complete", False),
        "wait_blocked_ms_median": float(np.median(blocked)) / 1e6 if blocked else None,
        "app_frame_ms_median": float(np.median(app)) / 1e6 if app else None,
        "streams": streams,
        "drift_tests": drift_test(rec),
    }


def fmt(value, digits=3):
    if value is None:
        return "-"
    return f"{value:.{digits}f}"


def table_rows(result):
    rows = []
    for name, s in result["streams"].items():
        axes = lambda key: "/".join(fmt(s[key][a]) for a in AXES) if key in s else "-"
        rows.append([name, str(s["samples"]), fmt(s.get("rate_hz"), 1), axes("mean_mm"), axes("sigma_mm"),
                     axes("rms_mm"), fmt(s["max_delta_m"] * 1000, 4) if "max_delta_m" in s else "-",
                     fmt(s["jitter_mm"]["max"]) if "jitter_mm" in s else "-", str(len(s.get("gaps", []))),
                     str(len(s.get("jumps", [])))])
    return rows


COLUMNS = ["hand space", "samples", "rate Hz", "mean mm x/y/z", "sigma mm x/y/z", "RMS mm x/y/z",
           "max |d| mm", "jitter max mm", "gaps", "jumps"]


def print_console(result, out=sys.stdout):
    print(f'{result["application"]} on {result["runtime"]} ({result["system"]}), {result["frames"]} frames'
          f'{"" if result["complete"] else " (recording not closed)"}', file=out)
    for p in result["profiles"]:
        print(f"  profile {p}", file=out)
    dropped = {k: v for k, v in result["dropped"].items() if v}
    if dropped:
        print(f"  dropped records: {dropped}", file=out)
    rows = [COLUMNS] + table_rows(result)
    widths = [max(len(r[i]) for r in rows) for i in range(len(COLUMNS))]
    for r in rows:
        print("  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)), file=out)
    for name, s in result["streams"].items():
        for g in s.get("gaps", []):
            print(f'  {name}: tracking lost from frame {g["from_frame"]} for {g["frames"]} frames', file=out)
        for j in s.get("jumps", []):
            print(f'  {name}: jump of {j["mm"]:.1f} mm at frame {j["frame"]}', file=out)
    if not result["drift_tests"]:
        print(f"  drift test: no press of {START_ACTION}", file=out)
    for run in result["drift_tests"]:
        print(f'  drift test from the press in frame {run["press_frame"]}:', file=out)
        for line in run.get("printed", ["(the recording ends before the sampling does)"]):
            print(f"    {line}", file=out)
        if "green_frame" in run:
            flag = "  GREEN BEFORE THE HAND MOVED" if run["green_before_move"] else ""
            print(f'    room green in frame {run["green_frame"]}{flag}', file=out)
        elif "printed" in run:
            print("    the room never turns green", file=out)


def plot(result, out_dir, stem):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [n for n, s in result["streams"].items() if "series" in s]
    files = []
    if not names:
        return files
    fig, axes = plt.subplots(len(names), 1, figsize=(10, 3 * len(names)), squeeze=False)
    runs = [r for r in result["drift_tests"] if "printed" in r]
    for ax, name in zip(axes[:, 0], names):
        s = result["streams"][name]["series"]
        dev = np.array(s["deviation_mm"])
        for i, axis in enumerate(AXES):
            ax.plot(s["frames"], dev[:, i], label=axis, linewidth=0.8)
        for run in runs:
            if run.get("sampling_from_frame") is not None:
                ax.axvspan(run["sampling_from_frame"], run["sampling_to_frame"], color="0.85", label="rest window")
            t = run["required_move_m"] * 1000
            ax.axhline(t, color="red", linestyle="--", linewidth=0.7, label="threshold")
            ax.axhline(-t, color="red", linestyle="--", linewidth=0.7)
            if "green_frame" in run:
                ax.axvline(run["green_frame"], color="green", linewidth=1.0, label="detection")
        ax.set_title(name)
        ax.set_xlabel("frame")
        ax.set_ylabel("from first sample, mm")
        ax.legend(loc="upper left", fontsize="small")
    fig.tight_layout()
    for ext in ("png", "svg"):
        path = os.path.join(out_dir, f"{stem}.{ext}")
        fig.savefig(path)
        files.append(path)
    plt.close(fig)
    return files


def html_section(result, plot_name):
    e = html.escape
    parts = [f'<h2>{e(result["application"])} on {e(result["runtime"])}</h2>',
             f'<p>{e(result["recording"])}: {result["frames"]} frames; system {e(str(result["system"]))}</p>',
             "<ul>" + "".join(f"<li>{e(p)}</li>" for p in result["profiles"]) + "</ul>",
             "<table><tr>" + "".join(f"<th>{e(c)}</th>" for c in COLUMNS) + "</tr>"]
    for r in table_rows(result):
        parts.append("<tr>" + "".join(f"<td>{e(c)}</td>" for c in r) + "</tr>")
    parts.append("</table>")
    for run in result["drift_tests"]:
        parts.append(f'<h3>Drift test from frame {run["press_frame"]}</h3><pre>' +
                     e("\n".join(run.get("printed", []))) + "</pre>")
        if "green_frame" in run:
            warn = " <b>before the hand moved</b>" if run["green_before_move"] else ""
            parts.append(f'<p>Room green in frame {run["green_frame"]}{warn}</p>')
    if plot_name:
        parts.append(f'<img src="{e(plot_name)}" alt="deviation per axis">')
    return "\n".join(parts)


def write_html(path, sections):
    with open(path, "w") as f:
        f.write("<!DOCTYPE html><html><head><meta charset='utf-8'><title>Tracking recording report</title>"
                "<style>body{font-family:sans-serif} td,th{padding:2px 8px;text-align:right}"
                ".side{display:flex;gap:2em}</style></head><body>\n")
        f.write(sections)
        f.write("\n</body></html>\n")


def strip_series(result):
    return {**result, "streams": {n: {k: v for k, v in s.items() if k != "series"}
                                  for n, s in result["streams"].items()}}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recording", nargs="?", help="the folder the layer wrote")
    parser.add_argument("--compare", nargs=2, metavar=("A", "B"), help="two recordings side by side")
    parser.add_argument("--out", help="where the plots and the page go (default: RECORDING/report)")
    parser.add_argument("--json", help="also write the figures as JSON here")
    parser.add_argument("--window", type=int, default=90, help="samples per jitter window (default 90)")
    parser.add_argument("--jump-mm", type=float, default=10.0, help="a step longer than this is a jump (default 10)")
    args = parser.parse_args(argv)
    folders = args.compare if args.compare else [args.recording]
    if not folders or folders[0] is None:
        parser.error("a recording, or --compare A B")
    out_dir = args.out or os.path.join(folders[0], "report")
    os.makedirs(out_dir, exist_ok=True)
    results = [analyse(load(folder), args.window, args.jump_mm) for folder in folders]
    sections = []
    for i, result in enumerate(results):
        if i > 0:
            print()
        print_console(result)
        stem = f"deviation_{'AB'[i]}" if len(results) > 1 else "deviation"
        files = plot(result, out_dir, stem)
        sections.append(html_section(result, os.path.basename(files[1]) if files else None))
    if len(results) > 1:
        print("\ncompared, B - A:")
        for name in sorted(set(results[0]["streams"]) & set(results[1]["streams"])):
            a, b = results[0]["streams"][name], results[1]["streams"][name]
            if "max_delta_m" in a and "max_delta_m" in b:
                print(f"  {name}: max |d| {(b['max_delta_m'] - a['max_delta_m']) * 1000:+.4f} mm, "
                      f"samples {b['samples'] - a['samples']:+d}")
        body = "<div class='side'>" + "".join(f"<div>{s}</div>" for s in sections) + "</div>"
    else:
        body = sections[0]
    page = os.path.join(out_dir, "report.html")
    write_html(page, body)
    print(f"\nreport: {page}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump([strip_series(r) for r in results] if len(results) > 1 else strip_series(results[0]), f,
                      indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
