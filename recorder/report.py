#!/usr/bin/python3
"""The report on a recording of the recording layer.

Per hand and space: locates, locate rate and valid share, the precision
figures of the field (SD and RMS of sample-to-sample differences, position
and orientation) over the rest windows and the still spans, drift per minute
with a block-bootstrap interval, tracking events (losses with the offset they
leave, frozen poses, valid-but-not-tracked spans, snaps to the origin), the
distance between the hands and each hand in the head's frame, prediction
horizon, error and latency where the recording has them, and frame timing.
The drift test as the program runs it on these poses. A console summary,
plots, one HTML page, TUM trajectories and a BIDS motion set, and --json.

    report.py RECORDING [--out DIR] [--json FILE]
    report.py --compare A B [--out DIR] [--json FILE]

Exit status 0, or 2 with one line on standard error naming what is wrong
(nothing is written then).
"""

import argparse
import html
import io
import json
import math
import os
import sys
import time

import numpy as np

AXES = ("x", "y", "z")
AXES_3D = ("x", "y", "z", "3d")

# XrSpaceLocationFlags and XrSpaceVelocityFlags / XrViewStateFlags bits.
ORIENTATION_VALID, POSITION_VALID, ORIENTATION_TRACKED, POSITION_TRACKED = 0x1, 0x2, 0x4, 0x8
VALID = ORIENTATION_VALID | POSITION_VALID
TRACKED = ORIENTATION_TRACKED | POSITION_TRACKED
LINEAR_VELOCITY_VALID = 0x1

# The program's drift test (frames are frames the program drew).
DELAY_FRAMES = 300
LAST_SAMPLE = 300  # samples 0 to 300; the maximum looks at 0 to 299, the rest position is their mean
HOLD_FRAMES = 300
SMALLEST_MOVE = np.float32(0.0005)
START_ACTION = "start_test"
# How long a distance above the threshold must last to be a move of the hand
# rather than a spike of the tracking.
MOVE_HOLDS_FRAMES = 10

# Event detection.
FROZEN_MIN_SAMPLES = 5  # bit-identical tracked poses in a row
SNAP_RADIUS_M = 1e-4  # a valid position this close to the origin
OFFSET_SAMPLES = 10  # averaged on each side of a loss for its offset
OFFSET_REACH_S = 0.25  # ... taken no farther than this from the loss
GAP_PERIODS = 2.5  # a step this many median periods long is a gap without locates
SPAN_GAP_S = 1.0  # a gap longer than this ends a still span
DRIFT_MIN_S = 60.0  # a still span this long gets a drift figure
BOOTSTRAP_REPLICATES = 2000
BOOTSTRAP_BLOCK_S = 10.0
LATENCY_SEARCH_MS = (-100.0, 200.0)
SPEED_BINS_M_S = (0.0, 0.05, 0.1, 0.2, 0.4, 0.8, 1.6, math.inf)
PROGRESS_BYTES = 20 << 20  # inputs larger than this get progress lines


class ReportError(Exception):
    """Input the report cannot use: one line for the user, exit status 2."""


def progress(message):
    if progress.on:
        print(f"report: {message}", file=sys.stderr, flush=True)


progress.on = False


# ---- reading

POSE_COLUMNS = {
    "frame": "i", "time_ns": "i", "hand": "c", "space": "c", "result": "i", "flags": "i",
    "px": "f", "py": "f", "pz": "f", "qx": "f", "qy": "f", "qz": "f", "qw": "f",
}
POSE_OPTIONAL = {
    "call_ns": "n", "base": "n", "vflags": "n", "vx": "f?", "vy": "f?", "vz": "f?", "late_result": "n",
    "late_flags": "n", "late_px": "f?", "late_py": "f?", "late_pz": "f?",
    "late_qx": "f?", "late_qy": "f?", "late_qz": "f?", "late_qw": "f?",
}
FRAME_COLUMNS = {
    "frame": "i", "display_time_ns": "i", "display_period_ns": "i", "should_render": "i", "wait_blocked_ns": "i",
    "app_frame_ns": "n", "wait_result": "i", "end_result": "n",
}
FRAME_OPTIONAL = {"layers": "n"}
VIEW_COLUMNS = {
    "frame": "i", "time_ns": "i", "base": "n", "result": "i", "view_flags": "i", "view": "n",
    "px": "f", "py": "f", "pz": "f", "qx": "f", "qy": "f", "qz": "f", "qw": "f",
}
# Only what the figures use is read: the head's pose and when it was asked.
VIEW_OPTIONAL = {"call_ns": "n"}
ACTION_COLUMNS = {"frame": "i", "action": "s", "subaction": "s?", "active": "i", "state": "n", "changed": "i"}
PROFILE_COLUMNS = {"frame": "i", "hand": "s", "profile": "s?"}
STATE_COLUMNS = {"frame": "i", "time_ns": "i", "state": "s"}
# Kinds: i a whole number, n a whole number or empty, f a number (float32),
# f? a number, empty or "unavailable", s text, s? text or empty, c text of
# few values.
DTYPES = {"i": np.int64, "n": np.float64, "f": np.float32, "f?": np.float32, "s": object, "s?": object,
          "c": "category"}


class _UpToLastLineEnd(io.RawIOBase):
    """A file read only up to its last line end: the writer ends every row
    with one, so text after it is a row a crash cut short, even when it has
    all its fields (a number cut short still parses)."""

    def __init__(self, path):
        self._file = open(path, "rb")
        size = self._file.seek(0, io.SEEK_END)
        end, chunk = size, 1 << 16
        while end > 0:
            start = max(0, end - chunk)
            self._file.seek(start)
            block = self._file.read(end - start)
            at = block.rfind(b"\n")
            if at >= 0:
                end = start + at + 1
                break
            end = start
        self._left = end
        self.size = size
        self._file.seek(0)

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self._left)
        if n <= 0:
            return 0
        got = self._file.readinto(memoryview(buffer)[:n])
        self._left -= got
        return got

    def close(self):
        self._file.close()
        super().close()


def _bad_cell(path, columns, kinds):
    """The first cell that is not what its column holds, as an error."""
    import pandas as pd

    with _UpToLastLineEnd(path) as raw:
        text = pd.read_csv(io.BufferedReader(raw), usecols=columns, dtype=str, keep_default_na=False,
                           engine="c", encoding="utf-8")
    first = None
    for column in columns:
        kind = kinds[column]
        if kind in ("s", "s?", "c"):
            continue
        cells = text[column]
        if kind == "i":
            bad = ~cells.str.fullmatch(r"-?\d+")
        elif kind == "n":
            bad = ~(cells.str.fullmatch(r"-?\d+") | (cells == ""))
        else:
            numbers = pd.to_numeric(cells, errors="coerce")
            spelled = cells.str.lower().str.lstrip("+-").isin(["nan", "inf", "infinity"])
            bad = ~np.isfinite(numbers.to_numpy(dtype=np.float64)) & ~spelled.to_numpy()
            bad = pd.Series(bad)
            if kind == "f?":
                bad &= ~cells.isin(["", "unavailable"])
        rows = np.flatnonzero(bad.to_numpy())
        if len(rows) and (first is None or rows[0] < first[0]):
            first = (rows[0], column, cells.iloc[rows[0]])
    if first is None:
        return None
    row, column, cell = first
    what = "a whole number" if kinds[column] in "in" else "a number"
    return ReportError(f"{path}: line {row + 2}, column {column}: {cell!r} is not {what}")


def read_table(path, required, optional=None, split=None):
    """One stream as a pandas table: the columns it must have, those of the
    newer format it has, each of its kind. With `split` (a function of a
    chunk giving a group key per row), a table per group: the file is never
    held whole, and a row's line in the file is in its `line` column."""
    import pandas as pd

    optional = optional or {}
    if not os.path.isfile(path):
        raise ReportError(f"{path}: missing")
    try:
        with open(path, encoding="utf-8", newline="") as f:
            header = f.readline().rstrip("\r\n").split(",")
    except UnicodeDecodeError:
        raise ReportError(f"{path}: not UTF-8 text")
    missing = [c for c in required if c not in header]
    if missing:
        raise ReportError(f"{path}: no column {missing[0]} (it has {', '.join(header)})")
    kinds = {**required, **{c: k for c, k in optional.items() if c in header}}
    columns = list(kinds)
    dtypes = {c: DTYPES[k] for c, k in kinds.items()}
    nan = ["nan", "NaN", "-nan", "NAN"]
    na = {c: {"n": [""], "s?": [""], "f": nan, "f?": nan + ["", "unavailable"]}[k]
          for c, k in kinds.items() if k in ("n", "f", "f?", "s?")}
    try:
        with _UpToLastLineEnd(path) as raw:
            if raw.size > PROGRESS_BYTES:
                progress(f"reading {os.path.basename(path)} ({raw.size >> 20} MiB)")
            chunks = pd.read_csv(io.BufferedReader(raw, 1 << 20), usecols=columns, dtype=dtypes,
                                 keep_default_na=False, na_values=na, engine="c", encoding="utf-8",
                                 chunksize=1 << 18)
            if split is None:
                return _texts(_joined(list(chunks), kinds), kinds)
            # Each chunk goes to its groups as it is read.
            pieces, line = {}, 2
            for part in chunks:
                part["line"] = np.arange(line, line + len(part), dtype=np.int64)
                line += len(part)
                for key, idx in split(part).items():
                    pieces.setdefault(key, []).append(part.iloc[idx])
                del part
    except UnicodeDecodeError:
        raise ReportError(f"{path}: not UTF-8 text")
    except pd.errors.ParserError as e:
        raise ReportError(f"{path}: {str(e).strip().splitlines()[-1]}")
    except (ValueError, OverflowError, TypeError):
        error = _bad_cell(path, columns, kinds)
        raise error or ReportError(f"{path}: cannot be read as a table")
    return {key: _texts(_joined(pieces.pop(key), kinds), kinds) for key in sorted(pieces)}


def _texts(table, kinds):
    for column, kind in kinds.items():
        if kind in ("s", "s?"):
            table[column] = table[column].fillna("").astype(str)
    return table


def _joined(parts, kinds):
    """The chunks of a table as one, each text of few values a category
    over all chunks."""
    import pandas as pd
    from pandas.api.types import union_categoricals

    if len(parts) == 1:
        return parts[0].reset_index(drop=True)
    for column, kind in kinds.items():
        if kind == "c":
            categories = union_categoricals([p[column] for p in parts]).categories
            for p in parts:
                p[column] = pd.Categorical(p[column], categories=categories)
    table = pd.concat(parts, ignore_index=True)
    parts.clear()
    return table


def _ordered(table, key, path, names):
    """The table sorted by `key` (stable) within each group of `names`; a
    warning names the first row out of order."""
    values = table[key].to_numpy()
    if len(values) < 2:
        return table, None
    groups = table.groupby(names, sort=False, observed=True).ngroup().to_numpy() if names else \
        np.zeros(len(values), np.int64)
    order = np.lexsort((values, groups))
    back = np.zeros(len(values), dtype=bool)
    # A row is out of order when a later line of its group has an earlier key.
    for g in np.unique(groups):
        idx = np.flatnonzero(groups == g)
        later = np.minimum.accumulate(values[idx][::-1])[::-1]
        back[idx[:-1]] = values[idx[:-1]] > later[1:]
    if not back.any():
        return table, None
    row = int(np.flatnonzero(back)[0])
    line = int(table["line"].iloc[row]) if "line" in table else row + 2
    warning = f"{os.path.basename(path)}: line {line} is out of {key} order; rows sorted by {key}"
    return table.iloc[order].reset_index(drop=True), (line, warning)


def load(directory):
    header_path = os.path.join(directory, "recording.json")
    if not os.path.isdir(directory):
        raise ReportError(f"{directory}: no such folder")
    if not os.path.isfile(header_path):
        raise ReportError(f"{directory}: no recording here ({header_path} is missing)")
    try:
        with open(header_path, encoding="utf-8") as f:
            header = json.load(f)
    except (ValueError, UnicodeDecodeError) as e:
        raise ReportError(f"{header_path}: not JSON ({e})")
    if not isinstance(header, dict) or not isinstance(header.get("streams"), dict):
        raise ReportError(f"{header_path}: no streams")
    streams = header["streams"]

    def stream_path(name):
        entry = streams.get(name)
        if not isinstance(entry, dict) or not isinstance(entry.get("file"), str):
            raise ReportError(f"{header_path}: no stream {name}")
        return os.path.join(directory, entry["file"])

    sizes = sum(os.path.getsize(stream_path(n)) for n in ("poses", "frames") if os.path.isfile(stream_path(n)))
    progress.on = progress.on or sizes > PROGRESS_BYTES
    warnings = []
    def by_stream(chunk):
        # Format 1 knows one base space (0); an empty base is one beyond the
        # layer's tables (-1).
        if "base" not in chunk:
            chunk["base"] = 0.0
        chunk["base"] = chunk["base"].fillna(-1).astype(np.int64)
        return chunk.groupby(["hand", "space", "base"], sort=False, observed=True).indices

    poses = read_table(stream_path("poses"), POSE_COLUMNS, POSE_OPTIONAL, split=by_stream)
    first = None
    for key, table in poses.items():
        poses[key], w = _ordered(table, "time_ns", stream_path("poses"), None)
        if w and (first is None or w[0] < first[0]):
            first = w
    warnings += [first[1]] if first else []
    frames = read_table(stream_path("frames"), FRAME_COLUMNS, FRAME_OPTIONAL)
    frames, w = _ordered(frames, "frame", stream_path("frames"), None)
    warnings += [w[1]] if w else []
    views = None
    if "views" in streams:
        views = read_table(stream_path("views"), VIEW_COLUMNS, VIEW_OPTIONAL)
        views = views[views["view"].notna()].reset_index(drop=True)
        views["view"] = views["view"].astype(np.int64)
        views["base"] = views["base"].fillna(-1).astype(np.int64)
        views, w = _ordered(views, "time_ns", stream_path("views"), ["view", "base"])
        warnings += [w[1]] if w else []
    actions = read_table(stream_path("actions"), ACTION_COLUMNS)
    profiles = read_table(stream_path("profiles"), PROFILE_COLUMNS)
    states = read_table(stream_path("states"), STATE_COLUMNS)
    rec = {"directory": directory, "header": header, "poses": poses, "frames": frames, "views": views,
           "actions": actions, "profiles": profiles, "states": states, "warnings": warnings}
    check_values(rec)
    return rec


def check_values(rec):
    """Values the flags mark valid must be numbers: a NaN or an infinity
    there is a fault of the recording, named by its line."""
    path = os.path.join(rec["directory"], rec["header"]["streams"]["poses"]["file"])
    first = None
    for poses in rec["poses"].values():
        flags = poses["flags"].to_numpy()
        ok = poses["result"].to_numpy() >= 0
        for bit, columns in ((POSITION_VALID, ("px", "py", "pz")), (ORIENTATION_VALID, ("qx", "qy", "qz", "qw"))):
            used = ok & ((flags & bit) != 0)
            for column in columns:
                rows = np.flatnonzero(used & ~np.isfinite(poses[column].to_numpy()))
                if len(rows):
                    r = poses.iloc[rows[0]]
                    if first is None or r["line"] < first[0]:
                        first = (int(r["line"]), column, r[column])
    if first is not None:
        line, column, value = first
        raise ReportError(f"{path}: line {line}, column {column}: {value} where the flags mark it valid")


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


# ---- geometry

def to_world(p):
    """OpenXR positions (..., 3) in the program's world frame: (x, -z, y), float32."""
    p = np.asarray(p, dtype=np.float32)
    return np.stack([p[..., 0], -p[..., 2], p[..., 1]], axis=-1)


def world_distance(a, b):
    """|a - b| of world positions as the program computes it: float32,
    summed as (x*x + y*y) + z*z."""
    d = (np.asarray(a, dtype=np.float32) - np.asarray(b, dtype=np.float32)).astype(np.float32)
    squared = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]).astype(np.float32)
    squared = (squared + d[..., 2] * d[..., 2]).astype(np.float32)
    return np.abs(np.sqrt(squared, dtype=np.float32))


def rest_position(samples):
    """The mean of the recorded samples as the program takes it: float32
    sums in order, each divided by the count."""
    total = np.zeros(3, dtype=np.float32)
    for p in samples:
        total = (total + p).astype(np.float32)
    return (total / np.float32(len(samples))).astype(np.float32)


def quat_multiply(a, b):
    ax, ay, az, aw = a[..., 0], a[..., 1], a[..., 2], a[..., 3]
    bx, by, bz, bw = b[..., 0], b[..., 1], b[..., 2], b[..., 3]
    return np.stack([aw * bx + ax * bw + ay * bz - az * by,
                     aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw,
                     aw * bw - ax * bx - ay * by - az * bz], axis=-1)


def quat_conjugate(q):
    return q * np.array([-1.0, -1.0, -1.0, 1.0])


def quat_normalised(q):
    q = np.asarray(q, dtype=np.float64)
    return q / np.linalg.norm(q, axis=-1, keepdims=True)


def rotation_vector_deg(q):
    """The rotation vector (axis times angle, degrees) of unit quaternions."""
    q = np.where(q[..., 3:4] < 0, -q, q)
    v = q[..., :3]
    s = np.linalg.norm(v, axis=-1, keepdims=True)
    angle = 2.0 * np.arctan2(s, q[..., 3:4])
    scale = np.where(s > 1e-12, angle / np.where(s > 1e-12, s, 1.0), 2.0)
    return np.degrees(v * scale)


def rotate(q, v):
    u = q[..., :3]
    t = 2.0 * np.cross(u, v)
    return v + q[..., 3:4] * t + np.cross(u, t)


def mean_orientation(q):
    """The normalised sum of the quaternions, each on the first one's side."""
    signs = np.where((q * q[0]).sum(axis=1) < 0, -1.0, 1.0)
    m = (q * signs[:, None]).sum(axis=0)
    return m / np.linalg.norm(m)


def percentiles(values, scale=1.0):
    values = np.asarray(values, dtype=np.float64)
    values = values[np.isfinite(values)]
    if len(values) == 0:
        return None
    p5, p50, p95 = np.percentile(values, [5, 50, 95])
    return {"median": p50 * scale, "p5": p5 * scale, "p95": p95 * scale, "max": float(values.max()) * scale,
            "count": int(len(values))}


# ---- streams

class Stream:
    """The locates of one space of one hand in one base space, by time: all
    rows, and the valid samples (one per time, the last one)."""

    def __init__(self, name, rows, base):
        self.name, self.base = name, base
        self.rows = rows
        self.frame = rows["frame"].to_numpy()
        self.time = rows["time_ns"].to_numpy()
        self.flags = rows["flags"].to_numpy()
        ok = rows["result"].to_numpy() >= 0
        self.valid_rows = ok & ((self.flags & VALID) == VALID)
        # One sample per time: an application that locates a space twice for
        # one time gives one sample.
        last_of_time = np.ones(len(rows), dtype=bool)
        last_of_time[:-1] = self.time[1:] != self.time[:-1]
        keep = self.valid_rows & last_of_time
        self.index = np.flatnonzero(keep)
        self.t = self.time[keep]
        self.f = self.frame[keep]
        self.p32 = rows[["px", "py", "pz"]].to_numpy(dtype=np.float32)[keep]
        self.p = self.p32.astype(np.float64)
        self.q = quat_normalised(rows[["qx", "qy", "qz", "qw"]].to_numpy(dtype=np.float64)[keep])
        self.tracked = (self.flags[keep] & TRACKED) == TRACKED
        distinct = np.unique(self.time)
        self.period_ns = float(np.median(np.diff(distinct))) if len(distinct) > 1 else None

    def in_frames(self, first, last):
        return (self.f >= first) & (self.f <= last)


def make_streams(rec):
    groups = rec["poses"]
    bases_of = {}
    for hand, space, base in groups:
        bases_of.setdefault((hand, space), []).append(base)
    names = {b["id"]: b.get("type") or b.get("action") or str(b["id"])
             for b in rec["header"].get("base_spaces", []) if isinstance(b, dict) and "id" in b}
    streams = {}
    for (hand, space, base), rows in groups.items():
        name = f"{hand} {space}"
        if len(bases_of[(hand, space)]) > 1:
            name += f" in {names.get(base, f'base {base}')}"
        streams[name] = Stream(name, rows, int(base))
    return dict(sorted(streams.items()))


def precision(p_m, q, t_ns):
    """The field's precision figures of one window of samples."""
    n = len(p_m)
    result = {"samples": int(n), "seconds": float((t_ns[-1] - t_ns[0]) / 1e9) if n else 0.0}
    if n < 3:
        return result
    mm = p_m * 1000.0
    var = mm.var(axis=0, ddof=1)
    d = np.diff(mm, axis=0)
    s2s = (d * d).mean(axis=0)
    result["position_sd_mm"] = {**dict(zip(AXES, np.sqrt(var).tolist())), "3d": float(np.sqrt(var.sum()))}
    result["position_rms_s2s_mm"] = {**dict(zip(AXES, np.sqrt(s2s).tolist())), "3d": float(np.sqrt(s2s.sum()))}
    mean = mean_orientation(q)
    # Rotations about the base space's axes: q = r * mean.
    rv = rotation_vector_deg(quat_multiply(q, quat_conjugate(mean)[None, :]))
    rvar = rv.var(axis=0, ddof=1)
    steps = rotation_vector_deg(quat_multiply(q[1:], quat_conjugate(q[:-1])))
    r2 = (steps * steps).mean(axis=0)
    result["orientation_sd_deg"] = {**dict(zip(AXES, np.sqrt(rvar).tolist())), "3d": float(np.sqrt(rvar.sum()))}
    result["orientation_rms_s2s_deg"] = {**dict(zip(AXES, np.sqrt(r2).tolist())), "3d": float(np.sqrt(r2.sum()))}
    return result


def _segments(t, x_mm, jump_mm):
    """Runs of samples without a long gap or a jump between them: (start,
    end) pairs. A lost locate or two does not end a still span."""
    if len(t) == 0:
        return []
    breaks = np.zeros(len(t), dtype=bool)
    if len(t) > 1:
        step = np.linalg.norm(np.diff(x_mm, axis=0), axis=1)
        breaks[1:] = (np.diff(t) > SPAN_GAP_S * 1e9) | (step > jump_mm)
    edges = np.concatenate(([0], np.flatnonzero(breaks), [len(t)]))
    return [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:]) if b > a]


def _steps(x, window, limit):
    """Where the mean of the `window` samples after a point differs from
    that of the `window` before it by more than `limit`: one index per step
    (the largest difference), a step of the level however brief its window."""
    n = len(x)
    if n < 2 * window:
        return []
    c = np.vstack([np.zeros((1, x.shape[1])), np.cumsum(x, axis=0)])
    i = np.arange(window, n - window + 1)
    before = (c[i] - c[i - window]) / window
    after = (c[i + window] - c[i]) / window
    difference = np.linalg.norm(after - before, axis=1)
    return [int(i[a + np.argmax(difference[a:b])]) for a, b in _runs(difference > limit)]


def still_runs(t, x_mm, window, still_mm, jump_mm):
    """Spans in which a series (n samples of k values, mm) stays still:
    chains of overlapping windows of `window` samples whose spread (root of
    the summed variances) is at most `still_mm`, none across a gap over a
    second, a jump, or a step of the level by more than `still_mm`."""
    x_mm = x_mm.reshape(len(x_mm), -1)
    spans = []
    pieces = []
    for a, b in _segments(t, x_mm, jump_mm):
        cuts = [a] + [a + s for s in _steps(x_mm[a:b], window, still_mm)] + [b]
        pieces += list(zip(cuts[:-1], cuts[1:]))
    for a, b in pieces:
        n = b - a
        if n < window:
            continue
        x = x_mm[a:b]
        zero = np.zeros((1, x.shape[1]))
        c1 = np.vstack([zero, np.cumsum(x, axis=0)])
        c2 = np.vstack([zero, np.cumsum(x * x, axis=0)])
        s1 = c1[window:] - c1[:-window]
        s2 = c2[window:] - c2[:-window]
        var = np.maximum(s2 / window - (s1 / window) ** 2, 0.0)
        starts = np.flatnonzero(np.sqrt(var.sum(axis=1)) <= still_mm)
        if len(starts) == 0:
            continue
        # A span is a chain of overlapping still windows: two that only
        # touch have a step between them that no still window holds.
        cut = np.flatnonzero(np.diff(starts) >= window) + 1
        for group in np.split(starts, cut):
            spans.append((a + int(group[0]), a + int(group[-1]) + window))
    return spans


def still_spans(s, window, still_mm, jump_mm):
    """Spans in which the hand lies still in its base space."""
    return still_runs(s.t, s.p * 1000.0, window, still_mm, jump_mm)


def window_spread(s, spans, window):
    """The 3D spread of sliding windows inside the still spans: median and max (mm)."""
    spreads = []
    for a, b in spans:
        x = s.p[a:b] * 1000.0
        if len(x) < window:
            continue
        c1 = np.vstack([np.zeros(3), np.cumsum(x, axis=0)])
        c2 = np.vstack([np.zeros(3), np.cumsum(x * x, axis=0)])
        var = np.maximum((c2[window:] - c2[:-window]) / window - ((c1[window:] - c1[:-window]) / window) ** 2, 0)
        spreads.append(np.sqrt(var.sum(axis=1)))
    if not spreads:
        return None
    values = np.concatenate(spreads)
    return {"window_samples": window, "median": float(np.median(values)), "max": float(values.max())}


def drift(t_ns, p_m, rng):
    """The slope (mm/min) per axis and 3D by least squares, with a 95%
    interval from a moving-block bootstrap of the (time, position) pairs,
    and per-minute blocks."""
    n = len(t_ns)
    t = (t_ns - t_ns[0]) / 60e9
    y = (p_m - p_m[0]) * 1000.0
    period_s = float(np.median(np.diff(t_ns))) / 1e9
    block = int(max(round(n ** (1 / 3)), round(BOOTSTRAP_BLOCK_S / period_s)))
    block = max(1, min(block, n // 10))

    def slope(sn, st, stt, sy, sty):
        return (sn * sty - st[..., None] * sy) / (sn * stt - st * st)[..., None]

    full = slope(float(n), t.sum(), (t * t).sum(), y.sum(axis=0), (t[:, None] * y).sum(axis=0))
    c = lambda v: np.concatenate([np.zeros((1,) + v.shape[1:]), np.cumsum(v, axis=0)])
    ct, ctt, cy, cty = c(t), c(t * t), c(y), c(t[:, None] * y)
    starts = np.arange(n - block + 1)
    bt, btt = ct[starts + block] - ct[starts], ctt[starts + block] - ctt[starts]
    by, bty = cy[starts + block] - cy[starts], cty[starts + block] - cty[starts]
    count = int(math.ceil(n / block))
    pick = rng.integers(0, len(starts), size=(BOOTSTRAP_REPLICATES, count))
    reps = slope(float(count * block), bt[pick].sum(axis=1), btt[pick].sum(axis=1), by[pick].sum(axis=1),
                 bty[pick].sum(axis=1))
    magnitude = np.linalg.norm(reps, axis=1)
    low, high = np.percentile(reps, [2.5, 97.5], axis=0)
    result = {
        "samples": int(n), "minutes": float(t[-1]), "block_samples": block,
        "slope_mm_per_min": {**dict(zip(AXES, full.tolist())), "3d": float(np.linalg.norm(full))},
        "ci95_mm_per_min": {**{a: [float(low[i]), float(high[i])] for i, a in enumerate(AXES)},
                            "3d": [float(np.percentile(magnitude, 2.5)), float(np.percentile(magnitude, 97.5))]},
    }
    minute = np.floor(t).astype(np.int64)
    blocks = []
    first_mean = None
    for m in range(int(math.floor(t[-1]))):  # the whole minutes
        sel = minute == m
        if sel.sum() < 2:
            continue
        mean = y[sel].mean(axis=0)
        first_mean = mean if first_mean is None else first_mean
        blocks.append({"minute": int(m), "samples": int(sel.sum()),
                       "mean_from_first_minute_mm": {**dict(zip(AXES, (mean - first_mean).tolist())),
                                                     "3d": float(np.linalg.norm(mean - first_mean))},
                       "sd_3d_mm": float(np.sqrt(y[sel].var(axis=0, ddof=1).sum()))})
    result["minutes_blocks"] = blocks
    return result


def _runs(mask):
    """(start, end) index pairs of the runs of True."""
    edges = np.flatnonzero(np.diff(np.concatenate(([0], mask.astype(np.int8), [0]))))
    return list(zip(edges[::2].tolist(), edges[1::2].tolist()))


def gaps_of(s):
    """Spans without a valid sample: locates without a valid pose, or no
    locates for longer than GAP_PERIODS display periods."""
    gaps = []
    period = s.period_ns or 0
    if len(s.index) == 0:
        return gaps
    if s.index[0] > 0:
        gaps.append({"kind": "tracking lost", "from_frame": int(s.frame[0]), "to_frame": int(s.f[0]),
                     "frames": int(s.f[0] - s.frame[0]), "ms": float((s.t[0] - s.time[0]) / 1e6), "before": None,
                     "after": 0})
    if len(s.t) > 1:
        between = np.diff(s.index) > 1
        long = np.diff(s.t) > GAP_PERIODS * period
        for i in np.flatnonzero(between | long):
            kind = "tracking lost" if between[i] else "no locates"
            gaps.append({"kind": kind, "from_frame": int(s.f[i] + 1), "to_frame": int(s.f[i + 1]),
                         "frames": int(s.f[i + 1] - s.f[i] - 1),
                         "ms": float((s.t[i + 1] - s.t[i] - period) / 1e6), "before": int(i), "after": int(i + 1)})
    if s.index[-1] < len(s.rows) - 1:
        gaps.append({"kind": "tracking lost", "from_frame": int(s.frame[s.index[-1] + 1]), "to_frame": None,
                     "frames": int(s.frame[-1] - s.frame[s.index[-1] + 1] + 1), "ms": None,
                     "before": len(s.t) - 1, "after": None})
    return gaps


def loss_offsets(s, gaps):
    """The offset each loss leaves: the mean position of the samples after
    it minus that of the samples before it (mm)."""
    reach = OFFSET_REACH_S * 1e9
    for g in gaps:
        if g["before"] is None or g["after"] is None:
            g["offset_mm"] = None
            continue
        b, a = g["before"], g["after"]
        lo = max(0, b - OFFSET_SAMPLES + 1)
        before = s.p[lo:b + 1][s.t[lo:b + 1] >= s.t[b] - reach]
        after = s.p[a:a + OFFSET_SAMPLES][s.t[a:a + OFFSET_SAMPLES] <= s.t[a] + reach]
        offset = (after.mean(axis=0) - before.mean(axis=0)) * 1000.0
        g["offset_mm"] = {**dict(zip(AXES, offset.tolist())), "3d": float(np.linalg.norm(offset))}
    return gaps


def flag_events(s, jump_mm):
    """Frozen poses flagged tracked, valid but not tracked spans, snaps to
    the origin."""
    events = []
    if len(s.t) > 1:
        same = np.all(s.p32[1:] == s.p32[:-1], axis=1) & np.all(s.q[1:] == s.q[:-1], axis=1)
        same &= s.tracked[1:] & s.tracked[:-1] & (np.diff(s.index) == 1)
        # A pose that never changes is a still, noise-free world (a
        # simulation), not a tracker that froze.
        if same.mean() < 0.5:
            for a, b in _runs(same):
                if b - a + 1 >= FROZEN_MIN_SAMPLES:
                    events.append({"kind": "frozen while tracked", "from_frame": int(s.f[a]),
                                   "to_frame": int(s.f[b]), "frames": int(b - a + 1)})
    flags = s.flags
    ok = s.rows["result"].to_numpy() >= 0
    for bit, tracked_bit, part in ((POSITION_VALID, POSITION_TRACKED, "position"),
                                   (ORIENTATION_VALID, ORIENTATION_TRACKED, "orientation")):
        inferred = ok & ((flags & bit) != 0) & ((flags & tracked_bit) == 0)
        for a, b in _runs(inferred):
            events.append({"kind": f"{part} valid, not tracked", "from_frame": int(s.frame[a]),
                           "to_frame": int(s.frame[b - 1]), "frames": int(s.frame[b - 1] - s.frame[a] + 1)})
    near = np.linalg.norm(s.p, axis=1) <= SNAP_RADIUS_M
    for a, b in _runs(near):
        if a == 0 or np.linalg.norm(s.p[a] - s.p[a - 1]) * 1000.0 > jump_mm:
            events.append({"kind": "snap to the origin", "from_frame": int(s.f[a]), "to_frame": int(s.f[b - 1]),
                           "frames": int(b - a)})
    return sorted(events, key=lambda e: (e["from_frame"], e["kind"]))


def stream_figures(s, args, rest_windows):
    locates = len(s.rows)
    distinct = np.unique(s.time)
    span = (distinct[-1] - distinct[0]) / 1e9 if len(distinct) > 1 else 0.0
    result = {
        "locates": locates,
        "samples": int(len(s.t)),
        "locate_rate_hz": (len(distinct) - 1) / span if span > 0 else None,
        "valid_percent": 100.0 * float(s.valid_rows.sum()) / locates if locates else None,
        "loss_percent": 100.0 * float((~s.valid_rows).sum()) / locates if locates else None,
        "base": s.base,
    }
    if len(s.t) == 0:
        return result
    result["mean_mm"] = dict(zip(AXES, (s.p.mean(axis=0) * 1000).tolist()))
    result["sigma_mm"] = dict(zip(AXES, (s.p.std(axis=0) * 1000).tolist()))
    first = to_world(s.p32[0])
    distances = world_distance(first, to_world(s.p32))
    result["max_distance_from_first_sample_mm"] = float(distances.max()) * 1000.0
    result["max_distance_from_first_sample_frame"] = int(s.f[int(distances.argmax())])
    spans = still_spans(s, args.window, args.still_mm, args.jump_mm)
    result["window_spread_mm"] = window_spread(s, spans, args.window)
    windows = []
    for w in rest_windows:
        sel = s.in_frames(w["from_frame"], w["to_frame"])
        rows = (s.frame >= w["from_frame"]) & (s.frame <= w["to_frame"])
        entry = {"window": "rest", "from_frame": w["from_frame"], "to_frame": w["to_frame"],
                 "loss_percent": 100.0 * float((~s.valid_rows[rows]).sum()) / max(1, int(rows.sum()))}
        entry.update(precision(s.p[sel], s.q[sel], s.t[sel]))
        windows.append(entry)
    for a, b in spans:
        rows = (s.frame >= s.f[a]) & (s.frame <= s.f[b - 1])
        entry = {"window": "still", "from_frame": int(s.f[a]), "to_frame": int(s.f[b - 1]),
                 "loss_percent": 100.0 * float((~s.valid_rows[rows]).sum()) / max(1, int(rows.sum()))}
        entry.update(precision(s.p[a:b], s.q[a:b], s.t[a:b]))
        windows.append(entry)
    result["precision"] = windows
    rng = np.random.default_rng(20240)
    result["drift"] = [{"from_frame": int(s.f[a]), "to_frame": int(s.f[b - 1]), **drift(s.t[a:b], s.p[a:b], rng)}
                       for a, b in spans if (s.t[b - 1] - s.t[a]) / 1e9 >= DRIFT_MIN_S]
    gaps = loss_offsets(s, gaps_of(s))
    result["gaps"] = [{k: v for k, v in g.items() if k not in ("before", "after")} for g in gaps]
    steps = np.linalg.norm(np.diff(s.p, axis=0), axis=1) * 1000 if len(s.p) > 1 else np.zeros(0)
    big = np.flatnonzero(steps > args.jump_mm)
    result["jumps"] = [{"frame": int(s.f[i + 1]), "mm": float(steps[i])} for i in big]
    result["events"] = flag_events(s, args.jump_mm)
    result["_spans"] = spans
    return result


# ---- frames the program drew, and its drift test

def drawn_frames(rec):
    """The frames in which the program ran its test: those it ended with a
    layer (when the recording says), else those it was asked to render and
    ended."""
    frames = rec["frames"]
    if "layers" in frames:
        layers = frames["layers"].to_numpy()
        drawn = np.nan_to_num(layers, nan=0) > 0
    else:
        end = frames["end_result"].to_numpy()
        drawn = (frames["should_render"].to_numpy() == 1) & (np.nan_to_num(end, nan=-1) == 0)
    return frames["frame"].to_numpy()[drawn]


def tracked_positions(s):
    """Rows the program's test takes as a location: position and orientation
    valid and the position tracked (an inferred position is the runtime's
    guess, which the program leaves aside)."""
    return s.valid_rows & ((s.flags & POSITION_TRACKED) != 0)


def right_positions(rec, streams, drawn):
    """The right controller's world position as the program saw it in each
    drawn frame: the last locate of the frame when it was tracked, else the
    last tracked one before (zero before any)."""
    s = drift_stream(streams)
    positions = np.zeros((len(drawn), 3), dtype=np.float32)
    if s is None or len(drawn) == 0:
        return positions, s
    last_of_frame = np.ones(len(s.frame), dtype=bool)
    last_of_frame[:-1] = s.frame[1:] != s.frame[:-1]
    f = s.frame[last_of_frame]
    ok = tracked_positions(s)[last_of_frame]
    p = to_world(s.rows[["px", "py", "pz"]].to_numpy(dtype=np.float32)[last_of_frame])
    at = np.searchsorted(drawn, f)
    hit = (at < len(drawn)) & (drawn[np.minimum(at, len(drawn) - 1)] == f) & ok
    source = np.full(len(drawn), -1, dtype=np.int64)
    source[at[hit]] = np.flatnonzero(hit)
    source = np.maximum.accumulate(source)
    known = source >= 0
    positions[known] = p[source[known]]
    return positions, s


def drift_stream(streams):
    candidates = [s for s in streams.values() if s.name.startswith("right grip")]
    # The program's own space: the one it located the grip in most, the
    # first one used on a tie.
    return max(candidates, key=lambda s: (len(s.rows), -s.base)) if candidates else None


def drift_test(rec, streams):
    """What the program would have printed, and when its room turned green,
    from the recording alone."""
    drawn = drawn_frames(rec)
    positions, stream = right_positions(rec, streams, drawn)
    a = rec["actions"]
    pressed = a[(a["action"] == START_ACTION) & (a["state"] == 1) & (a["changed"] == 1) & (a["subaction"] == "")]
    # A press in a frame the program did not draw counts in the next one it
    # drew, as the program carries it there.
    press_k = np.unique(np.searchsorted(drawn, pressed["frame"].to_numpy()))
    press_k = press_k[press_k < len(drawn)]
    times = dict(zip(rec["frames"]["frame"].tolist(), rec["frames"]["display_time_ns"].tolist()))
    count = len(drawn)
    runs, evaluations = [], []
    for i, k0 in enumerate(press_k):
        k0 = int(k0)
        nxt = int(press_k[i + 1]) if i + 1 < len(press_k) else None
        run = {"press_frame": int(drawn[k0]), "press_time_ns": times.get(int(drawn[k0]))}
        runs.append(run)
        k_delay, k_first, k_end = k0 + DELAY_FRAMES, k0 + DELAY_FRAMES + 1, k0 + DELAY_FRAMES + 1 + LAST_SAMPLE
        if k_delay < count and (nxt is None or nxt > k_delay):
            run["delay_over_frame"] = int(drawn[k_delay])
        if k_first < count and (nxt is None or nxt > k_first):
            run["sampling_from_frame"] = int(drawn[k_first])
        if nxt is not None and nxt <= k_end:
            run["interrupted_by_press_in_frame"] = int(drawn[nxt])
            continue
        if k_end >= count:
            continue
        samples = positions[k_first:k_end + 1]
        deviations = world_distance(samples[0], samples[:LAST_SAMPLE])
        maximum = np.float32(0)
        for d in deviations:  # strictly greater, in order, as the program
            if d > maximum:
                maximum = d
        threshold = maximum if maximum >= SMALLEST_MOVE else SMALLEST_MOVE
        reference = rest_position(samples)
        run.update({
            "sampling_to_frame": int(drawn[k_end]),
            "max_delta_m": float(maximum),
            "required_move_m": float(threshold),
            "printed": ["Max Delta from Initial Position: " + format_number(float(maximum)),
                        "Required Move: " + format_number(float(threshold))],
            "reference": reference.tolist(),
        })
        evaluations.append((k_end, reference, threshold, run))
    detections = []
    for j, (k_end, reference, threshold, run) in enumerate(evaluations):
        stop = evaluations[j + 1][0] if j + 1 < len(evaluations) else count
        kd = first_beyond(positions, k_end + 1, stop, reference, threshold)
        if kd is None:
            if stop < count:
                run["superseded_in_frame"] = int(drawn[stop])
            else:
                run["ends_before_detection"] = True
            continue
        run["green_frame"] = int(drawn[kd])
        run["green_time_ns"] = times.get(int(drawn[kd]))
        run["green_before_move"] = not moved_for_good(stream, int(drawn[kd]), reference, threshold)
        detections.append((kd, run))
    hold_end = -1
    for kd, run in detections:
        if kd <= hold_end:
            continue  # the hold of an earlier detection goes on
        hold_end = kd + HOLD_FRAMES
        if hold_end < count:
            run["complete_frame"] = int(drawn[hold_end])
    return runs


def first_beyond(positions, start, stop, reference, threshold, chunk=1 << 16):
    for a in range(start, stop, chunk):
        b = min(stop, a + chunk)
        beyond = np.flatnonzero(world_distance(reference, positions[a:b]) > threshold)
        if len(beyond):
            return a + int(beyond[0])
    return None


def moved_for_good(s, green, reference, threshold):
    """Whether the hand stays beyond the threshold for MOVE_HOLDS_FRAMES
    located frames from the green one: a real move, not a spike."""
    if s is None:
        return False
    sel = np.flatnonzero((s.frame >= green) & tracked_positions(s))[:MOVE_HOLDS_FRAMES]
    if len(sel) == 0:
        return False
    p = to_world(s.rows[["px", "py", "pz"]].to_numpy(dtype=np.float32)[sel])
    beyond = world_distance(reference, p) > threshold
    return bool(beyond.all())


# ---- the head, the two hands, timing and prediction

def head_track(rec):
    """The head per frame and base space from the views: the midpoint of the
    eyes and the first eye's orientation, where every view of the frame was
    valid (the last located set of the frame)."""
    views = rec["views"]
    if views is None or len(views) == 0:
        return None
    ok = (views["result"].to_numpy() >= 0) & ((views["view_flags"].to_numpy() & VALID) == VALID)
    frame = views["frame"].to_numpy()[ok]
    base = views["base"].to_numpy()[ok]
    view = views["view"].to_numpy()[ok]
    p = views[["px", "py", "pz"]].to_numpy(dtype=np.float64)[ok]
    q = views[["qx", "qy", "qz", "qw"]].to_numpy(dtype=np.float64)[ok]
    if len(frame) == 0:
        return None
    key = frame * 4096 + (base + 1)
    names = np.unique(view)
    per_view = []
    for v in names:
        sel = np.flatnonzero(view == v)
        k, last = np.unique(key[sel][::-1], return_index=True)
        per_view.append((k, sel[len(sel) - 1 - last]))
    common = per_view[0][0]
    for k, _ in per_view[1:]:
        common = np.intersect1d(common, k)
    rows = [idx[np.searchsorted(k, common)] for k, idx in per_view]
    position = np.mean([p[r] for r in rows], axis=0)
    orientation = q[rows[0]]
    return {"frame": common // 4096, "base": common % 4096 - 1, "p": position, "q": orientation}


def pair_by_frame(a, b):
    """Samples of two streams in the same frames (the last of each frame)."""
    fa, ia = np.unique(a.f[::-1], return_index=True)
    fb, ib = np.unique(b.f[::-1], return_index=True)
    ia, ib = len(a.f) - 1 - ia, len(b.f) - 1 - ib
    common, xa, xb = np.intersect1d(fa, fb, return_indices=True)
    return common, ia[xa], ib[xb]


def reference_free(streams, rest_windows, rec, args):
    """The distance between the controllers, and each controller in the
    head's frame: figures a moving or tilted stage does not change."""
    result = {}
    left = next((s for n, s in streams.items() if n.startswith("left grip")), None)
    right = next((s for n, s in streams.items() if n.startswith("right grip")), None)
    if left is not None and right is not None and left.base == right.base:
        frames, ia, ib = pair_by_frame(left, right)
        if len(frames) > 2:
            d = np.linalg.norm(left.p[ia] - right.p[ib], axis=1) * 1000.0
            still = still_runs(right.t[ib], d, args.window, args.still_mm, args.jump_mm)
            windows = []
            for w in rest_windows:
                sel = (frames >= w["from_frame"]) & (frames <= w["to_frame"])
                windows.append({"window": "rest", "from_frame": w["from_frame"], "to_frame": w["to_frame"],
                                **scalar_precision(d[sel])})
            for a, b in still:
                if b - a >= 3:
                    windows.append({"window": "still", "from_frame": int(frames[a]),
                                    "to_frame": int(frames[b - 1]), **scalar_precision(d[a:b])})
            result["hand_distance"] = windows
    head = rec.get("head")
    if head is not None:
        in_head = {}
        for s in (left, right):
            if s is None:
                continue
            mine = head["base"] == s.base
            hf = head["frame"][mine]
            fs, idx = np.unique(s.f[::-1], return_index=True)
            idx = len(s.f) - 1 - idx
            common, xs, xh = np.intersect1d(fs, hf, return_indices=True)
            if len(common) < 3:
                continue
            hp = head["p"][mine][xh]
            hq = quat_normalised(head["q"][mine][xh])
            local = rotate(quat_conjugate(hq), s.p[idx[xs]] - hp)
            still = still_runs(s.t[idx[xs]], local * 1000.0, args.window, args.still_mm, args.jump_mm)
            windows = []
            for a, b in still:
                if b - a >= 3:
                    windows.append({"window": "still", "from_frame": int(common[a]),
                                    "to_frame": int(common[b - 1]),
                                    **{k: v for k, v in precision(local[a:b], hq[a:b], s.t[idx[xs]][a:b]).items()
                                       if k.startswith("position") or k in ("samples", "seconds")}})
            in_head[s.name] = windows
        result["in_head_frame"] = in_head
    return result


def scalar_precision(values):
    if len(values) < 3:
        return {"samples": int(len(values))}
    d = np.diff(values)
    return {"samples": int(len(values)), "sd_mm": float(values.std(ddof=1)),
            "rms_s2s_mm": float(np.sqrt((d * d).mean()))}


def prediction(s, rec):
    """Horizon, error against the late re-location, and effective latency."""
    rows = s.rows
    out = {}
    if "call_ns" in rows and rows["call_ns"].notna().any():
        horizon = (rows["time_ns"].to_numpy() - rows["call_ns"].to_numpy()) / 1e6
        out["horizon_ms"] = percentiles(horizon)
    if "late_flags" not in rows or not rows["late_flags"].notna().any():
        return out
    late_flags = np.nan_to_num(rows["late_flags"].to_numpy(), nan=0).astype(np.int64)
    late = rows[["late_px", "late_py", "late_pz"]].to_numpy(dtype=np.float64)
    ok = s.valid_rows & ((late_flags & VALID) == VALID) & np.all(np.isfinite(late), axis=1)
    if "late_result" in rows:
        ok &= np.nan_to_num(rows["late_result"].to_numpy(), nan=-1) >= 0
    if not ok.any():
        # No late position at all: a runtime that keeps no history.
        out.update({k: "unavailable" for k in ("prediction", "error_mm", "error_deg", "latency_ms")})
        return out
    predicted = rows[["px", "py", "pz"]].to_numpy(dtype=np.float64)[ok]
    late = late[ok]
    t = rows["time_ns"].to_numpy()[ok]
    q = quat_normalised(rows[["qx", "qy", "qz", "qw"]].to_numpy(dtype=np.float64)[ok])
    ql = quat_normalised(rows[["late_qx", "late_qy", "late_qz", "late_qw"]].to_numpy(dtype=np.float64)[ok])
    error_mm = np.linalg.norm(predicted - late, axis=1) * 1000.0
    error_deg = np.linalg.norm(rotation_vector_deg(quat_multiply(quat_conjugate(q), ql)), axis=1)
    out["error_mm"] = percentiles(error_mm)
    out["error_deg"] = percentiles(error_deg)
    speed = np.zeros(len(t))
    if len(t) > 1:
        step = np.linalg.norm(np.diff(late, axis=0), axis=1) / np.maximum(np.diff(t) / 1e9, 1e-9)
        speed[1:] = step
        speed[0] = step[0]
    if "vflags" in rows:
        vf = np.nan_to_num(rows["vflags"].to_numpy()[ok], nan=0).astype(np.int64)
        v = rows[["vx", "vy", "vz"]].to_numpy(dtype=np.float64)[ok]
        has = (vf & LINEAR_VELOCITY_VALID) != 0
        speed[has] = np.linalg.norm(v[has], axis=1)
    bins = []
    for lo, hi in zip(SPEED_BINS_M_S[:-1], SPEED_BINS_M_S[1:]):
        sel = (speed >= lo) & (speed < hi)
        if sel.any():
            bins.append({"speed_m_s": [lo, None if math.isinf(hi) else hi], "count": int(sel.sum()),
                         "median_error_mm": float(np.median(error_mm[sel])),
                         "median_error_deg": float(np.median(error_deg[sel]))})
    out["error_by_speed"] = bins
    out["latency_ms"] = effective_latency(t, predicted, late)
    return out


def effective_latency(t, predicted, late, most=5000):
    """The time shift that best aligns the predicted poses with the late
    re-located ones: predicted(t) against late(t - shift), least squares."""
    if len(t) < 10 or np.ptp(late, axis=0).max() < 1e-3:
        return "unavailable"
    ts = (t - t[0]) / 1e6
    pick = np.unique(np.linspace(0, len(t) - 1, min(len(t), most)).astype(np.int64))

    def cost(shift):
        at = ts[pick] - shift
        sel = (at >= ts[0]) & (at <= ts[-1])
        if sel.sum() < 5:
            return math.inf
        moved = np.stack([np.interp(at[sel], ts, late[:, i]) for i in range(3)], axis=1)
        return float(((predicted[pick][sel] - moved) ** 2).sum(axis=1).mean())

    def best_of(grid):
        costs = np.array([cost(g) for g in grid])
        i = int(np.argmin(costs))
        return grid[i], i, costs

    coarse, _, _ = best_of(np.arange(LATENCY_SEARCH_MS[0], LATENCY_SEARCH_MS[1] + 1.0, 2.0))
    step = 0.1
    fine = np.arange(coarse - 2.0, coarse + 2.0 + step / 2, step)
    best, i, costs = best_of(fine)
    if 0 < i < len(fine) - 1 and np.isfinite(costs[i - 1:i + 2]).all():
        c0, c1, c2 = costs[i - 1:i + 2]
        denominator = c0 - 2 * c1 + c2
        if denominator > 0:
            best += 0.5 * step * (c0 - c2) / denominator
    return float(best)


def frame_timing(rec):
    f = rec["frames"]
    out = {"display_period_ms": percentiles(f["display_period_ns"].to_numpy()[1:], 1e-6),
           "wait_ms": percentiles(f["wait_blocked_ns"].to_numpy(), 1e-6),
           "app_frame_ms": percentiles(f["app_frame_ns"].to_numpy(), 1e-6)}
    return out


# ---- the report

def analyse(rec, args):
    progress("figures")
    streams = make_streams(rec)
    rec["head"] = head_track(rec)
    # The streams hold their own rows now.
    rec["poses"] = None
    runs = drift_test(rec, streams)
    rest_windows = [{"from_frame": r["sampling_from_frame"], "to_frame": r["sampling_to_frame"]}
                    for r in runs if "sampling_to_frame" in r]
    figures = {name: stream_figures(s, args, rest_windows) for name, s in streams.items()}
    timing = {"frames": frame_timing(rec)}
    for name, s in streams.items():
        p = prediction(s, rec)
        if p:
            timing[name] = p
    free = reference_free(streams, rest_windows, rec, args)
    header = rec["header"]
    runtime = header.get("runtime") or {}
    for f in figures.values():
        f.pop("_spans", None)
    return {
        "recording": rec["directory"],
        "format": header.get("format", 1),
        "application": (header.get("application") or {}).get("name"),
        "runtime": f'{runtime.get("name")} {runtime.get("version")}',
        "system": (header.get("system") or {}).get("name"),
        "profiles": [f'{p["hand"]}: {p["profile"]} (frame {p["frame"]})' for _, p in rec["profiles"].iterrows()],
        "frames": int(len(rec["frames"])),
        "drawn_frames": int(len(drawn_frames(rec))),
        "dropped": {name: s.get("dropped", 0) for name, s in header["streams"].items()},
        "complete": bool(header.get("complete", False)),
        "untracked": int(header.get("untracked", 0) or 0),
        "warnings": rec["warnings"],
        "streams": figures,
        "reference_free": free,
        "timing": timing,
        "drift_tests": runs,
        "_streams": streams,
    }


def fmt(value, digits=3):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    return f"{value:.{digits}f}"


def axes_text(d, digits=3, keys=AXES_3D):
    if not d:
        return "-"
    return "/".join(fmt(d.get(k), digits) for k in keys)


STREAM_COLUMNS = ["stream", "locates", "locate_rate_hz", "valid_percent", "mean_mm x/y/z",
                  "max_distance_from_first_sample_mm", "window_spread_mm max", "gaps", "jumps", "events"]


def stream_rows(result):
    rows = []
    for name, s in result["streams"].items():
        spread = s.get("window_spread_mm")
        rows.append([name, str(s["locates"]), fmt(s.get("locate_rate_hz"), 2), fmt(s.get("valid_percent"), 2),
                     axes_text(s.get("mean_mm"), 3, AXES), fmt(s.get("max_distance_from_first_sample_mm"), 4),
                     fmt(spread["max"]) if spread else "-", str(len(s.get("gaps", []))),
                     str(len(s.get("jumps", []))), str(len(s.get("events", [])))])
    return rows


PRECISION_COLUMNS = ["stream", "window", "frames", "samples", "seconds", "loss_percent",
                     "position_sd_mm x/y/z/3d", "position_rms_s2s_mm x/y/z/3d",
                     "orientation_sd_deg x/y/z/3d", "orientation_rms_s2s_deg x/y/z/3d"]


def precision_rows(result):
    rows = []
    for name, s in result["streams"].items():
        for w in s.get("precision", []):
            rows.append([name, w["window"], f'{w["from_frame"]}-{w["to_frame"]}', str(w["samples"]),
                         fmt(w["seconds"], 2), fmt(w["loss_percent"], 2), axes_text(w.get("position_sd_mm")),
                         axes_text(w.get("position_rms_s2s_mm")), axes_text(w.get("orientation_sd_deg"), 4),
                         axes_text(w.get("orientation_rms_s2s_deg"), 4)])
    return rows


DRIFT_COLUMNS = ["stream", "frames", "minutes", "slope_mm_per_min x/y/z/3d", "ci95_mm_per_min 3d", "block_samples"]


def drift_rows(result):
    rows = []
    for name, s in result["streams"].items():
        for d in s.get("drift", []):
            ci = d["ci95_mm_per_min"]["3d"]
            rows.append([name, f'{d["from_frame"]}-{d["to_frame"]}', fmt(d["minutes"], 2),
                         axes_text(d["slope_mm_per_min"], 4), f"{ci[0]:.4f} to {ci[1]:.4f}", str(d["block_samples"])])
    return rows


EVENT_COLUMNS = ["stream", "kind", "from_frame", "to_frame", "frames", "ms", "offset_mm 3d"]


def event_rows(result):
    rows = []
    for name, s in result["streams"].items():
        for g in s.get("gaps", []):
            offset = g.get("offset_mm")
            rows.append([name, g["kind"], str(g["from_frame"]), str(g["to_frame"]), str(g["frames"]),
                         fmt(g["ms"], 1), fmt(offset["3d"], 2) if offset else "-"])
        for j in s.get("jumps", []):
            rows.append([name, f'jump of {j["mm"]:.1f} mm', str(j["frame"]), str(j["frame"]), "1", "-", "-"])
        for e in s.get("events", []):
            rows.append([name, e["kind"], str(e["from_frame"]), str(e["to_frame"]), str(e["frames"]), "-", "-"])
    return rows


FREE_COLUMNS = ["figure", "window", "frames", "samples", "sd_mm", "rms_s2s_mm"]


def free_rows(result):
    rows = []
    free = result["reference_free"]
    for w in free.get("hand_distance", []):
        rows.append(["hand_distance", w["window"], f'{w["from_frame"]}-{w["to_frame"]}', str(w["samples"]),
                     fmt(w.get("sd_mm")), fmt(w.get("rms_s2s_mm"))])
    for name, windows in free.get("in_head_frame", {}).items():
        for w in windows:
            rows.append([f"in_head_frame {name}", w["window"], f'{w["from_frame"]}-{w["to_frame"]}',
                         str(w["samples"]), axes_text(w.get("position_sd_mm")),
                         axes_text(w.get("position_rms_s2s_mm"))])
    return rows


TIMING_COLUMNS = ["what", "median", "p5", "p95", "max", "count"]


def timing_rows(result):
    rows = []

    def add(label, d):
        if isinstance(d, dict):
            rows.append([label, fmt(d["median"]), fmt(d["p5"]), fmt(d["p95"]), fmt(d["max"]), str(d["count"])])
        elif d is not None:
            rows.append([label, str(d), "-", "-", "-", "-"])

    for key, d in result["timing"]["frames"].items():
        add(key, d)
    for name, t in result["timing"].items():
        if name == "frames":
            continue
        for key in ("horizon_ms", "error_mm", "error_deg"):
            add(f"{name} {key}", t.get(key))
        if "prediction" in t:
            add(f"{name} prediction", t["prediction"])
        for b in t.get("error_by_speed", []) if isinstance(t.get("error_by_speed"), list) else []:
            lo, hi = b["speed_m_s"]
            band = f"{lo:g}-{hi:g}" if hi is not None else f"{lo:g}+"
            rows.append([f"{name} error_by_speed {band} m/s: median_error_mm", fmt(b["median_error_mm"]), "-", "-",
                         "-", str(b["count"])])
            rows.append([f"{name} error_by_speed {band} m/s: median_error_deg", fmt(b["median_error_deg"], 4), "-",
                         "-", "-", str(b["count"])])
        if "latency_ms" in t:
            lat = t["latency_ms"]
            rows.append([f"{name} latency_ms", fmt(lat, 2) if not isinstance(lat, str) else lat, "-", "-", "-", "-"])
    return rows


def drift_test_lines(run):
    lines = list(run.get("printed", []))
    if "interrupted_by_press_in_frame" in run:
        lines.append(f'(a new press in frame {run["interrupted_by_press_in_frame"]} restarted the measurement)')
    elif "printed" not in run:
        lines.append("(the recording ends before the sampling does)")
    if "green_frame" in run:
        flag = "  GREEN BEFORE THE HAND MOVED" if run["green_before_move"] else ""
        lines.append(f'room green in frame {run["green_frame"]}{flag}')
        if "complete_frame" in run:
            lines.append(f'test complete in frame {run["complete_frame"]}')
    elif run.get("ends_before_detection"):
        lines.append("the recording ends before any move was detected")
    elif "superseded_in_frame" in run:
        lines.append(f'no move detected before the next measurement took over in frame {run["superseded_in_frame"]}')
    return lines


def print_console(result, out=sys.stdout):
    print(f'{result["application"]} on {result["runtime"]} ({result["system"]}), {result["frames"]} frames, '
          f'{result["drawn_frames"]} drawn{"" if result["complete"] else " (recording not closed)"}', file=out)
    for w in result["warnings"]:
        print(f"  warning: {w}", file=out)
    for p in result["profiles"]:
        print(f"  profile {p}", file=out)
    dropped = {k: v for k, v in result["dropped"].items() if v}
    if dropped:
        print(f"  dropped records: {dropped}", file=out)
    if result["untracked"]:
        print(f'  untracked (actions, bindings or spaces beyond the layer\'s tables): {result["untracked"]}', file=out)
    for title, columns, rows in sections(result):
        if not rows:
            continue
        print(f"  {title}:", file=out)
        table = [columns] + rows
        widths = [max(len(r[i]) for r in table) for i in range(len(columns))]
        for r in table:
            print("    " + "  ".join(c.ljust(w) for c, w in zip(r, widths)), file=out)
    if not result["drift_tests"]:
        print(f"  drift test: no press of {START_ACTION}", file=out)
    for run in result["drift_tests"]:
        print(f'  drift test from the press in frame {run["press_frame"]}:', file=out)
        for line in drift_test_lines(run):
            print(f"    {line}", file=out)


def sections(result):
    return [("streams", STREAM_COLUMNS, stream_rows(result)),
            ("precision", PRECISION_COLUMNS, precision_rows(result)),
            ("drift", DRIFT_COLUMNS, drift_rows(result)),
            ("events", EVENT_COLUMNS, event_rows(result)),
            ("reference-free stability", FREE_COLUMNS, free_rows(result)),
            ("timing", TIMING_COLUMNS, timing_rows(result))]


# ---- plots

COLOURS = {"x": "tab:blue", "y": "tab:orange", "z": "tab:purple", "3d": "black", "threshold": "tab:red",
           "detection": "tab:green", "rest": "0.85", "gap": "#f4cccc", "B": "tab:brown"}


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    plt.rcParams["svg.hashsalt"] = "report"
    return plt


def _broken(x, y, breaks):
    """x and y with NaN after each index in `breaks`, so a line does not
    join across a gap."""
    if len(breaks) == 0:
        return x, y
    x = np.insert(x.astype(np.float64), breaks + 1, np.nan)
    y = np.insert(y.astype(np.float64), breaks + 1, np.nan, axis=0)
    return x, y


def _thinned(x, y, most=6000):
    """Envelope of a long series: the min and max of each bin, so that a
    spike stays visible."""
    n = len(x)
    if n <= most:
        return x, y
    bins = most // 2
    edges = np.linspace(0, n, bins + 1).astype(np.int64)
    xs, ys = [], []
    for a, b in zip(edges[:-1], edges[1:]):
        if b <= a:
            continue
        seg = y[a:b]
        lo, hi = np.nanargmin(seg, axis=0), np.nanargmax(seg, axis=0)
        xs += [x[a], x[b - 1]]
        ys += [np.nanmin(seg, axis=0), np.nanmax(seg, axis=0)]
    return np.array(xs), np.array(ys)


def _gap_breaks(s):
    if len(s.t) < 2:
        return np.zeros(0, dtype=np.int64)
    return np.flatnonzero((np.diff(s.index) > 1) | (np.diff(s.t) > GAP_PERIODS * (s.period_ns or 1)))


def plot_deviation(result, out_dir, stem):
    """Per stream: the deviation per axis from the first sample, gaps
    shaded; the drift test's stream also the 3D distance from the rest
    position against the threshold, and the rest window alone."""
    plt = _pyplot()
    streams = result["_streams"]
    names = [n for n, s in streams.items() if len(s.t)]
    if not names:
        return []
    runs = [r for r in result["drift_tests"] if "printed" in r]
    test_stream = drift_stream(streams)
    panels = []
    for n in names:
        panels.append(("axes", n))
        if test_stream is not None and n == test_stream.name and runs:
            panels.append(("distance", n))
            panels.append(("rest", n))
    fig, axes = plt.subplots(len(panels), 1, figsize=(11, 2.8 * len(panels)), squeeze=False)
    for ax, (kind, name) in zip(axes[:, 0], panels):
        s = streams[name]
        ax.set_gid(f"panel {kind} {name}")
        for g in result["streams"][name]["gaps"]:
            end = g["to_frame"] if g["to_frame"] is not None else int(s.frame[-1])
            ax.axvspan(g["from_frame"] - 0.5, end - 0.5, color=COLOURS["gap"], label="tracking gap", zorder=0,
                       gid="gap")
        breaks = _gap_breaks(s)
        if kind == "axes":
            dev = (s.p - s.p[0]) * 1000.0
            x, y = _thinned(*_broken(s.f, dev, breaks))
            for i, axis in enumerate(AXES):
                ax.plot(x, y[:, i], color=COLOURS[axis], linewidth=0.8, label=axis, gid=f"line {axis}")
            ax.set_ylabel("from first sample, mm")
            ax.set_title(f"{name}: position per axis")
        else:
            for run in runs:
                reference = np.array(run["reference"], dtype=np.float32)
                d = world_distance(reference, to_world(s.p32)) * 1000.0
                x, y = _broken(s.f, d, breaks)
                if kind == "rest":
                    lo = run["sampling_from_frame"] - 30
                    hi = run["sampling_to_frame"] + 30
                    sel = (x >= lo) & (x <= hi) | np.isnan(x)
                    x, y = x[sel], y[sel]
                    ax.set_xlim(lo, hi)
                    rest = d[s.in_frames(run["sampling_from_frame"], run["sampling_to_frame"])]
                    top = max(float(np.nanmax(rest)) if len(rest) else 0, run["required_move_m"] * 1000) * 1.6
                    ax.set_ylim(0, top)
                else:
                    x, y = _thinned(x, y)
                ax.plot(x, y, color=COLOURS["3d"], linewidth=0.8, label="3D distance from rest position",
                        gid="line 3d")
                ax.axvspan(run["sampling_from_frame"], run["sampling_to_frame"], color=COLOURS["rest"],
                           label="rest window", zorder=0, gid="rest window")
                ax.axhline(run["required_move_m"] * 1000, color=COLOURS["threshold"], linestyle="--",
                           linewidth=0.9, label="threshold", gid="threshold")
                if "green_frame" in run:
                    ax.axvline(run["green_frame"], color=COLOURS["detection"], linewidth=1.2, label="detection",
                               gid="detection")
            ax.set_ylabel("distance, mm")
            ax.set_title(f"{name}: distance from the rest position" +
                         (" (the rest window)" if kind == "rest" else ""))
        ax.set_xlabel("frame")
        handles, labels = ax.get_legend_handles_labels()
        unique = dict(zip(labels, handles))
        ax.legend(unique.values(), unique.keys(), loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small",
                  borderaxespad=0)
    fig.tight_layout()
    return _save(plt, fig, out_dir, stem)


def _save(plt, fig, out_dir, stem):
    files = []
    for ext in ("png", "svg"):
        path = os.path.join(out_dir, f"{stem}.{ext}")
        fig.savefig(path, **({"metadata": {"Date": None}} if ext == "svg" else {}))
        files.append(path)
    plt.close(fig)
    return files


def plot_timing(result, out_dir, stem):
    plt = _pyplot()
    rec_frames = result["_frames"]
    series = [("display period", rec_frames["display_period_ns"].to_numpy()[1:] / 1e6),
              ("wait", rec_frames["wait_blocked_ns"].to_numpy() / 1e6),
              ("application frame", rec_frames["app_frame_ns"].to_numpy() / 1e6)]
    fig, axes = plt.subplots(1, 3, figsize=(11, 2.8), squeeze=False)
    for ax, (label, values) in zip(axes[0], series):
        values = values[np.isfinite(values)]
        if len(values):
            ax.hist(values, bins=60, color="tab:blue")
        ax.set_title(label)
        ax.set_xlabel("ms")
    axes[0][0].set_ylabel("frames")
    fig.tight_layout()
    return _save(plt, fig, out_dir, stem)


def plot_compare(results, out_dir, stem):
    """Both runs' distance from their rest positions on one scale, frames
    counted from the start of each rest window."""
    plt = _pyplot()
    fig, ax = plt.subplots(1, 1, figsize=(11, 3.2))
    ax.set_gid("panel compare")
    drawn = False
    for label, result, colour in zip("AB", results, (COLOURS["3d"], COLOURS["B"])):
        runs = [r for r in result["drift_tests"] if "printed" in r]
        s = drift_stream(result["_streams"])
        if not runs or s is None:
            continue
        run = runs[0]
        d = world_distance(np.array(run["reference"], dtype=np.float32), to_world(s.p32)) * 1000.0
        x, y = _thinned(*_broken(s.f - run["sampling_from_frame"], d, _gap_breaks(s)))
        ax.plot(x, y, color=colour, linewidth=0.8, label=f"{label}: distance from rest position")
        ax.axhline(run["required_move_m"] * 1000, color=colour, linestyle="--", linewidth=0.9,
                   label=f"{label}: threshold")
        drawn = True
    if not drawn:
        plt.close(fig)
        return []
    ax.set_xlabel("frames from the start of the rest window")
    ax.set_ylabel("distance, mm")
    ax.set_yscale("symlog", linthresh=1.0)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small", borderaxespad=0)
    fig.tight_layout()
    return _save(plt, fig, out_dir, stem)


# ---- exports

def _text(values, form="{:.9g}"):
    """Numbers as text, as an array of str objects: floats with 9
    significant digits, which read back a float32 bit for bit."""
    out = np.empty(len(values), dtype=object)
    out[:] = list(map(form.format, np.asarray(values).tolist()))
    return out


class Track:
    """Samples of one tracked point for the exports: frames, times (ns),
    positions and orientations as recorded (float32)."""

    def __init__(self, name, f, t, p32, q32):
        self.name, self.f, self.t, self.p32, self.q32 = name, f, t, p32, q32


def tracks_of(result):
    tracks = []
    for name, s in result["_streams"].items():
        if len(s.t):
            raw = s.rows[["qx", "qy", "qz", "qw"]].to_numpy(dtype=np.float32)[s.index]
            tracks.append(Track(name.replace(" ", "_"), s.f, s.t, s.p32, raw))
    head = result["_head"]
    if head is not None and len(head["frame"]):
        frames = result["_frames"]
        f = frames["frame"].to_numpy()
        base = np.bincount(head["base"] + 1).argmax() - 1  # the head in the hands' usual base space
        sel = head["base"] == base
        at = np.minimum(np.searchsorted(f, head["frame"][sel]), len(f) - 1)
        hit = f[at] == head["frame"][sel]
        t = frames["display_time_ns"].to_numpy()[at[hit]]
        tracks.append(Track("head", head["frame"][sel][hit], t, head["p"][sel][hit].astype(np.float32),
                            head["q"][sel][hit].astype(np.float32)))
    return tracks


BIDS_VERSION = "1.9.0"
BIDS_STEM = "sub-01_task-drifttest_tracksys-openxr"
BIDS_COMPONENTS = [("pos_x", "x", "POS", "m"), ("pos_y", "y", "POS", "m"), ("pos_z", "z", "POS", "m"),
                   ("quat_x", "quat_x", "ORNT", "n/a"), ("quat_y", "quat_y", "ORNT", "n/a"),
                   ("quat_z", "quat_z", "ORNT", "n/a"), ("quat_w", "quat_w", "ORNT", "n/a")]


def export_trajectories(result, out_dir, chunk=1 << 15):
    """One TUM trajectory per tracked point (timestamp tx ty tz qx qy qz qw,
    seconds and metres) and a BIDS motion table (one row per frame, n/a
    where the point was not located), written together a chunk of frames at
    a time, each value formatted once."""
    tracks = tracks_of(result)
    tum = os.path.join(out_dir, "tum")
    motion = os.path.join(out_dir, "bids", "sub-01", "motion")
    os.makedirs(tum, exist_ok=True)
    os.makedirs(motion, exist_ok=True)
    frames = result["_frames"]
    f = frames["frame"].to_numpy()
    t = frames["display_time_ns"].to_numpy()
    files = [open(os.path.join(tum, k.name + ".txt"), "w", encoding="utf-8", newline="\n") for k in tracks]
    table = open(os.path.join(motion, f"{BIDS_STEM}_motion.tsv"), "w", encoding="utf-8", newline="\n")
    try:
        for out in files:
            out.write("# timestamp tx ty tz qx qy qz qw\n")
        for a in range(0, len(f), chunk):
            b = min(len(f), a + chunk)
            columns = [_text((t[a:b] - t[0]) / 1e9, "{:.9f}")]
            for k, out in zip(tracks, files):
                lo, hi = np.searchsorted(k.f, f[a], "left"), np.searchsorted(k.f, f[b - 1], "right")
                values = [_text(k.p32[lo:hi, i]) for i in range(3)] + [_text(k.q32[lo:hi, i]) for i in range(4)]
                if hi > lo:
                    rows = zip(_text(k.t[lo:hi] / 1e9, "{:.9f}").tolist(), *[v.tolist() for v in values])
                    out.write("\n".join(map(" ".join, rows)) + "\n")
                at = np.minimum(np.searchsorted(f[a:b], k.f[lo:hi]), b - a - 1)
                hit = f[a:b][at] == k.f[lo:hi]
                for v in values:
                    column = np.full(b - a, "n/a", dtype=object)
                    column[at[hit]] = v[hit]
                    columns.append(column)
            table.write("\n".join(map("\t".join, zip(*[c.tolist() for c in columns]))) + "\n")
    finally:
        for out in files:
            out.close()
        table.close()
    with open(os.path.join(motion, f"{BIDS_STEM}_channels.tsv"), "w", encoding="utf-8", newline="\n") as out:
        out.write("name\tcomponent\ttype\ttracked_point\tunits\n")
        out.write("latency\tn/a\tLATENCY\tn/a\ts\n")
        for k in tracks:
            for suffix, component, kind, unit in BIDS_COMPONENTS:
                out.write(f"{k.name}_{suffix}\t{component}\t{kind}\t{k.name}\t{unit}\n")
    write_bids_sidecars(result, os.path.join(out_dir, "bids"), len(tracks))
    return [os.path.join(tum, k.name + ".txt") for k in tracks], os.path.join(out_dir, "bids")


def write_bids_sidecars(result, root, points):
    frames = result["_frames"]
    f = frames["frame"].to_numpy()
    t = frames["display_time_ns"].to_numpy()
    motion = os.path.join(root, "sub-01", "motion")
    period = frames["display_period_ns"].to_numpy()[1:]
    nominal = 1e9 / float(np.median(period)) if len(period) else None
    effective = (len(t) - 1) / ((t[-1] - t[0]) / 1e9) if len(t) > 1 and t[-1] > t[0] else nominal
    sidecar = {"TaskName": "drifttest", "SamplingFrequency": nominal, "SamplingFrequencyEffective": effective,
               "TrackingSystemName": f'{result["runtime"]} ({result["system"]})', "TrackedPointsCount": points,
               "POSChannelCount": 3 * points, "ORNTChannelCount": 4 * points, "LATENCYChannelCount": 1,
               "MotionChannelCount": 1 + 7 * points, "RecordingDuration": float((t[-1] - t[0]) / 1e9),
               "MissingValues": "n/a", "SoftwareVersions": result["application"] or "n/a",
               "TaskDescription": "Controllers laid still, then the right one moved: the drift and move test."}
    with open(os.path.join(motion, f"{BIDS_STEM}_motion.json"), "w", encoding="utf-8") as out:
        json.dump(sidecar, out, indent=1)
    with open(os.path.join(motion, "sub-01_task-drifttest_events.tsv"), "w", encoding="utf-8", newline="\n") as out:
        out.write("onset\tduration\ttrial_type\tsample\n")
        when = dict(zip(f.tolist(), t.tolist()))
        for kind, frame in test_steps(result):
            out.write(f"{(when[frame] - t[0]) / 1e9:.6f}\t0\t{kind}\t{int(np.searchsorted(f, frame))}\n")
    with open(os.path.join(root, "dataset_description.json"), "w", encoding="utf-8") as out:
        json.dump({"Name": f'Tracking recording {os.path.basename(os.path.abspath(result["recording"]))}',
                   "BIDSVersion": BIDS_VERSION, "DatasetType": "raw"}, out, indent=1)
    with open(os.path.join(root, "README"), "w", encoding="utf-8") as out:
        out.write("Controller and head poses recorded through an OpenXR API layer, one row per frame.\n")


def test_steps(result):
    steps = []
    for run in result["drift_tests"]:
        for kind, key in (("press", "press_frame"), ("delay over", "delay_over_frame"),
                          ("sampling from", "sampling_from_frame"), ("sampling to", "sampling_to_frame"),
                          ("green", "green_frame"), ("complete", "complete_frame")):
            if key in run:
                steps.append((kind, run[key]))
    return sorted(steps, key=lambda s: s[1])


# ---- the page

DEFINITIONS = [
    ("locates", "Rows of the stream: calls that located this space."),
    ("locate_rate_hz", "Distinct locate times per second over the recording: the rate the application asked at."),
    ("valid_percent", "Locates with a valid position and orientation, in % of locates; loss_percent is the rest."),
    ("mean_mm", "Mean position of the valid samples per axis (mm, the application's base space)."),
    ("max_distance_from_first_sample_mm", "Largest 3D distance of any valid sample from the first one (mm): not a "
     "precision figure, since it grows with any move."),
    ("window_spread_mm", "3D spread (root of the summed axis variances) of sliding windows of window_samples "
     "samples inside the still spans: median and max (mm)."),
    ("position_sd_mm", "Standard deviation (SD) of the position over the window, per axis and 3D (root of the "
     "summed variances), mm."),
    ("position_rms_s2s_mm", "Root mean square of the sample-to-sample differences (RMS-S2S) over the window, per "
     "axis and 3D, mm. For independent noise it is SD times the square root of 2."),
    ("orientation_sd_deg", "SD of the rotation from the window's mean orientation (its rotation vector about "
     "the base space's axes), per axis and 3D, degrees."),
    ("orientation_rms_s2s_deg", "RMS of the rotation between consecutive samples, per axis and 3D (the angle), "
     "degrees."),
    ("window", "rest: the drift test's 301 samples (frames stated); still: a span covered by overlapping windows "
     "whose 3D spread is at most the still limit, with no gap over 1 s, no jump, and no step of the level (the "
     "mean of a window against that of the window before) over the still limit; its length in samples and "
     "seconds is given."),
    ("loss_percent", "Locates without a valid pose, in % of the locates of the window."),
    ("slope_mm_per_min", "Drift: least-squares slope of position over time in a still span of at least a minute, "
     "per axis and 3D (length of the slope vector), mm/min."),
    ("ci95_mm_per_min", "95% interval of the slope from a moving-block bootstrap (blocks of block_samples "
     "consecutive samples, 2000 replicates), which holds for autocorrelated samples."),
    ("minutes_blocks", "Per minute of the span: the mean position from the first minute's (mm) and the 3D SD."),
    ("gaps", "Spans without a valid sample: tracking lost (locates without a valid pose) or no locates for "
     "longer than 2.5 display periods; frames and ms between the samples around it."),
    ("offset_mm", "The offset a hand keeps after a loss: mean of up to 10 valid samples after it minus that of "
     "up to 10 before (each within 0.25 s of the loss), 3D, mm."),
    ("jumps", "Steps between consecutive valid samples longer than the jump limit."),
    ("events", "Frozen while tracked: 5 or more bit-identical poses in a row flagged tracked; valid, not tracked: "
     "a position or orientation flagged valid but not tracked (inferred); snap to the origin: a valid "
     "position within 0.1 mm of the base space's origin reached by a jump."),
    ("hand_distance", "The distance between the two grips in the same frame: SD and RMS-S2S (mm) over the rest "
     "windows and the spans in which the distance stays still, immune to a moving or tilted stage."),
    ("in_head_frame", "Each controller in the head's frame (the midpoint of the eyes, the first eye's "
     "orientation): SD and RMS-S2S per axis and 3D (mm) over the spans in which it stays still there."),
    ("horizon_ms", "Prediction horizon per locate: the time asked minus the time of the call (ms)."),
    ("error_mm", "Prediction error: distance between the predicted pose and the same time re-located once it lay "
     "in the past (mm; error_deg the angle, degrees); error_by_speed per band of hand speed (m/s)."),
    ("latency_ms", "Effective latency: the time shift that best aligns the predicted positions with the "
     "re-located ones (least squares), ms; unavailable where the runtime gave no history."),
    ("display_period_ms", "Frame timing: display period, time blocked in xrWaitFrame (wait_ms) and the "
     "application's frame time (app_frame_ms), as distributions: median, 5th and 95th percentile, max."),
    ("drift test", "The program's own test on the right grip (its last tracked position in each frame), in "
     "the frames it drew (ended with a layer): "
     "300 frames of delay, 301 samples, the maximum over samples 0 to 299, the move threshold and the frame "
     "in which the room turned green."),
]


def html_table(columns, rows, table_id):
    e = html.escape
    parts = [f"<table id='{e(table_id)}'><tr>" + "".join(f"<th>{e(c)}</th>" for c in columns) + "</tr>"]
    for r in rows:
        parts.append("<tr>" + "".join(f"<td>{e(c)}</td>" for c in r) + "</tr>")
    parts.append("</table>")
    return "\n".join(parts)


def html_section(result, images, prefix):
    e = html.escape
    status = "complete" if result["complete"] else "recording not closed"
    parts = [f'<h2>{e(str(result["application"]))} on {e(result["runtime"])}</h2>',
             f'<p>{e(result["recording"])}: format {result["format"]}, {result["frames"]} frames, '
             f'{result["drawn_frames"]} drawn; system {e(str(result["system"]))}; <b>{e(status)}</b></p>',
             "<ul>" + "".join(f"<li>{e(p)}</li>" for p in result["profiles"]) + "</ul>"]
    dropped = ", ".join(f"{k}: {v}" for k, v in result["dropped"].items())
    parts.append(f"<p>dropped records: {e(dropped)}; untracked (actions, bindings or spaces beyond the layer's "
                 f"tables): {result['untracked']}</p>")
    for w in result["warnings"]:
        parts.append(f"<p class='warning'>warning: {e(w)}</p>")
    parts.append("<h3>Drift test</h3>")
    if not result["drift_tests"]:
        parts.append(f"<p>no press of {START_ACTION}</p>")
    for run in result["drift_tests"]:
        warn = " <b>before the hand moved</b>" if run.get("green_before_move") else ""
        parts.append(f'<h4>From the press in frame {run["press_frame"]}</h4><pre>' +
                     e("\n".join(drift_test_lines(run))) + f"</pre>{'<p>' + warn + '</p>' if warn else ''}")
    for title, columns, rows in sections(result):
        parts.append(f"<h3>{e(title)}</h3>")
        parts.append(html_table(columns, rows, f"{prefix}{title.split()[0]}") if rows else "<p>none</p>")
    for name, alt in images:
        parts.append(f'<p><img src="{e(name)}" alt="{e(alt)}"></p>')
    return "\n".join(parts)


def definitions_html():
    e = html.escape
    return ("<h2>Definitions</h2><dl>" +
            "".join(f"<dt><code>{e(k)}</code></dt><dd>{e(v)}</dd>" for k, v in DEFINITIONS) + "</dl>")


def write_html(path, body):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("<!DOCTYPE html><html><head><meta charset='utf-8'><title>Tracking recording report</title>"
                "<style>body{font-family:sans-serif} td,th{padding:2px 8px;text-align:right}"
                "table{border-collapse:collapse} tr:nth-child(even){background:#f2f2f2}"
                "img{max-width:100%} .side{display:flex;gap:2em} .warning{color:#a00}</style></head><body>\n")
        f.write(body)
        f.write("\n</body></html>\n")


def public(result):
    """The figures without the tables behind them."""
    return {k: v for k, v in result.items() if not k.startswith("_")}


# ---- comparing two runs

def numbers(value, prefix=""):
    """Every number of a figure tree, by its dotted key."""
    out = {}
    if isinstance(value, bool):
        return out
    if isinstance(value, (int, float)):
        out[prefix] = float(value)
    elif isinstance(value, dict):
        for k, v in value.items():
            out.update(numbers(v, f"{prefix}.{k}" if prefix else str(k)))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            out.update(numbers(v, f"{prefix}[{i}]"))
    return out


def compare(a, b):
    """B - A for the printed figures, the green frames and every statistic."""
    out = {"drift_tests": [], "streams": {}}
    for i, (ra, rb) in enumerate(zip(a["drift_tests"], b["drift_tests"])):
        entry = {"printed": [ra.get("printed"), rb.get("printed")]}
        for key in ("max_delta_m", "required_move_m", "green_frame"):
            if key in ra and key in rb:
                entry[key] = {"A": ra[key], "B": rb[key], "B-A": rb[key] - ra[key]}
        if "green_frame" in ra and "green_frame" in rb:
            entry["green_frames_after_sampling"] = {
                "A": ra["green_frame"] - ra["sampling_to_frame"], "B": rb["green_frame"] - rb["sampling_to_frame"]}
        out["drift_tests"].append(entry)
    for name in sorted(set(a["streams"]) & set(b["streams"])):
        na, nb = numbers(a["streams"][name]), numbers(b["streams"][name])
        out["streams"][name] = {k: {"A": na[k], "B": nb[k], "B-A": nb[k] - na[k]} for k in na if k in nb}
    return out


def print_compare(c, out=sys.stdout):
    print("\ncompared, B - A:", file=out)
    for i, t in enumerate(c["drift_tests"]):
        print(f"  drift test {i + 1}:", file=out)
        for label, printed in zip("AB", t["printed"]):
            print(f"    {label}: {' / '.join(printed) if printed else '(no figures)'}", file=out)
        for key in ("max_delta_m", "required_move_m"):
            if key in t:
                d = t[key]
                print(f"    {key}: A {d['A']:.6f}, B {d['B']:.6f}, B - A {d['B-A'] * 1000:+.4f} mm", file=out)
        if "green_frame" in t:
            d = t["green_frame"]
            print(f"    green_frame: A {d['A']}, B {d['B']}, B - A {d['B-A']:+d} frames", file=out)
    for name, figures in c["streams"].items():
        changed = {k: v for k, v in figures.items() if v["B-A"] != 0}
        print(f"  {name}: {len(changed)} of {len(figures)} figures differ", file=out)
        for key in ("max_distance_from_first_sample_mm", "locates", "valid_percent"):
            if key in figures:
                v = figures[key]
                print(f"    {key}: A {v['A']:.4f}, B {v['B']:.4f}, B - A {v['B-A']:+.4f}", file=out)


def compare_html(c):
    rows = []
    for i, t in enumerate(c["drift_tests"]):
        rows.append([f"drift test {i + 1}", "printed", " / ".join(t["printed"][0] or ["-"]),
                     " / ".join(t["printed"][1] or ["-"]), ""])
        for key in ("max_delta_m", "required_move_m", "green_frame"):
            if key in t:
                d = t[key]
                rows.append([f"drift test {i + 1}", key, str(d["A"]), str(d["B"]), f'{d["B-A"]:+.6g}'])
    for name, figures in c["streams"].items():
        for key, v in figures.items():
            rows.append([name, key, f'{v["A"]:.6g}', f'{v["B"]:.6g}', f'{v["B-A"]:+.6g}'])
    return "<h2>Compared</h2>" + html_table(["stream", "figure", "A", "B", "B - A"], rows, "compare")


# ---- the command

def check_name(path, what):
    """A name the page and the console can carry."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        shown = path.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        raise ReportError(f"{shown}: the {what}'s name is not valid UTF-8")


def run(args):
    folders = args.compare if args.compare else [args.recording]
    for folder in folders:
        check_name(folder, "recording folder")
    for path, what in ((args.out, "output folder"), (args.json, "JSON file")):
        if path:
            check_name(path, what)
    started = time.monotonic()
    recs = [load(folder) for folder in folders]
    results = []
    for rec in recs:
        result = analyse(rec, args)
        result["_frames"] = rec["frames"]
        result["_head"] = rec["head"]
        results.append(result)
    # Everything is read and checked: only now is anything written.
    out_dir = args.out or os.path.join(folders[0], "report")
    os.makedirs(out_dir, exist_ok=True)
    sections_html = []
    for i, result in enumerate(results):
        if i > 0:
            print()
        print_console(result)
        suffix = f"_{'AB'[i]}" if len(results) > 1 else ""
        progress("plots")
        images = []
        files = plot_deviation(result, out_dir, f"deviation{suffix}")
        if files:
            images.append((os.path.basename(files[1]), "deviation per axis and distance from the rest position"))
        files = plot_timing(result, out_dir, f"timing{suffix}")
        images.append((os.path.basename(files[1]), "frame timing distributions"))
        progress("exports")
        export_dir = out_dir if len(results) == 1 else os.path.join(out_dir, "AB"[i])
        trajectories, bids = export_trajectories(result, export_dir)
        result["exports"] = {"tum": [os.path.relpath(p, out_dir) for p in trajectories],
                             "bids": os.path.relpath(bids, out_dir)}
        sections_html.append(html_section(result, images, f"{'AB'[i]}-" if len(results) > 1 else ""))
    compared = None
    if len(results) > 1:
        compared = compare(public(results[0]), public(results[1]))
        print_compare(compared)
        files = plot_compare(results, out_dir, "compare")
        overlay = f'<p><img src="{html.escape(os.path.basename(files[1]))}" alt="both runs on one scale"></p>' \
            if files else ""
        body = (compare_html(compared) + overlay + "<div class='side'>" +
                "".join(f"<div>{s}</div>" for s in sections_html) + "</div>")
    else:
        body = sections_html[0]
    page = os.path.join(out_dir, "report.html")
    write_html(page, body + definitions_html())
    print(f"\nreport: {page}")
    if args.json:
        data = [public(r) for r in results] if len(results) > 1 else public(results[0])
        if compared is not None:
            data = {"A": data[0], "B": data[1], "compared": compared} if args.json_compare else data
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1)
    progress(f"done in {time.monotonic() - started:.1f} s")
    return 0


def main(argv=None):
    if hasattr(sys.stdout, "reconfigure") and (sys.stdout.encoding or "").lower().replace("-", "") != "utf8":
        sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recording", nargs="?", help="the folder the layer wrote")
    parser.add_argument("--compare", nargs=2, metavar=("A", "B"), help="two recordings side by side")
    parser.add_argument("--out", help="where the plots, the page and the exports go (default: RECORDING/report)")
    parser.add_argument("--json", help="also write the figures as JSON here")
    parser.add_argument("--json-compare", action="store_true",
                        help="with --compare: the JSON holds A, B and the differences")
    parser.add_argument("--window", type=int, default=90, help="samples per still window (default 90)")
    parser.add_argument("--still-mm", type=float, default=2.0,
                        help="largest 3D spread of a still window, mm (default 2)")
    parser.add_argument("--jump-mm", type=float, default=10.0, help="a step longer than this is a jump (default 10)")
    parser.add_argument("--progress", action="store_true", help="progress lines on standard error")
    args = parser.parse_args(argv)
    if not args.compare and args.recording is None:
        parser.error("a recording, or --compare A B")
    progress.on = args.progress
    try:
        return run(args)
    except ReportError as e:
        print(f"report: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
