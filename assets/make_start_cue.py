#!/usr/bin/env python3
"""Writes start_cue.wav: the cue heard when the tracking test begins.

A soft two-note chime (E5 then A5, each with a few quiet overtones) that
rings out and fades to silence within three seconds. The file is 16-bit
stereo PCM at 44100 Hz with the chunks "fmt ", "bext", "junk" and "data",
529890 bytes in all. Deterministic: running it again gives the same bytes.

Usage: make_start_cue.py [output path]
"""

import math
import os
import struct
import sys

RATE = 44100
CHANNELS = 2
FRAMES = 3 * RATE
PEAK = 0.42  # well below full scale: two cues may be mixed at once

# (start in seconds, fundamental in Hz, pan from -1 left to 1 right)
NOTES = [(0.0, 659.255, -0.25), (0.18, 880.0, 0.25)]
# Overtones of a struck bell-like tone: (multiple of the fundamental, level, decay per second)
PARTIALS = [(1.0, 1.0, 2.2), (2.0, 0.32, 3.5), (3.0, 0.12, 5.0), (4.2, 0.05, 7.0)]
ATTACK = 0.006  # seconds: no click at the onset
FADE = 0.35  # seconds of fade-out at the end, to exact silence


def sample(t):
    left = right = 0.0
    for start, freq, pan in NOTES:
        u = t - start
        if u < 0.0:
            continue
        attack = min(1.0, u / ATTACK)
        value = 0.0
        for multiple, level, decay in PARTIALS:
            value += level * math.exp(-decay * u) * math.sin(2.0 * math.pi * freq * multiple * u)
        value *= attack
        left += value * math.sqrt((1.0 - pan) / 2.0)
        right += value * math.sqrt((1.0 + pan) / 2.0)
    remaining = 3.0 - t
    if remaining < FADE:
        fade = max(0.0, remaining / FADE)
        fade = fade * fade
        left *= fade
        right *= fade
    return left, right


def to_int16(x):
    return max(-32768, min(32767, int(round(x * 32767.0))))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "start_cue.wav")

    raw = [sample(i / RATE) for i in range(FRAMES)]
    loudest = max(max(abs(l), abs(r)) for l, r in raw)
    scale = PEAK / loudest
    data = bytearray()
    for l, r in raw:
        data += struct.pack("<hh", to_int16(l * scale), to_int16(r * scale))

    fmt = struct.pack("<HHIIHH", 1, CHANNELS, RATE, RATE * CHANNELS * 2, CHANNELS * 2, 16)

    # Broadcast WAVE extension, version 2, without coding history: 602 bytes.
    def text(value, size):
        return value.encode("ascii").ljust(size, b"\0")

    bext = (text("quandelmoritex start cue", 256) + text("make_start_cue.py", 32) + text("", 32)
            + text("2026-01-01", 10) + text("00:00:00", 8) + struct.pack("<QH", 0, 2) + bytes(64)
            + struct.pack("<hhhhh", 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF) + bytes(180))
    junk = bytes(28)

    chunks = b""
    for cid, body in ((b"fmt ", fmt), (b"bext", bext), (b"junk", junk), (b"data", bytes(data))):
        chunks += cid + struct.pack("<I", len(body)) + body
    wav = b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks
    assert len(fmt) == 16 and len(bext) == 602 and len(data) == 529200 and len(wav) == 529890
    with open(out, "wb") as f:
        f.write(wav)


if __name__ == "__main__":
    main()
