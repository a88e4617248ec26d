#!/usr/bin/env python3
"""The program's folders form layers, and includes only run down them:

    app -> xr -> render -> (tracking, audio) -> core -> platform

A file may include its own folder, a folder below it, and a sibling of the
same layer; never a folder above it, and never the tests or simxr. Prints
each include that runs back up and exits with 1 when there is one.

    check_include_layers.py [ROOT]     the tree at ROOT (the project's by default)
    check_include_layers.py --selftest the rule's own cases, on a scratch tree
"""
import pathlib
import re
import sys
import tempfile

LAYERS = {
    "app": 6,
    "xr": 5,
    "render": 4,
    "tracking": 3,
    "audio": 3,
    "core": 2,
    "platform": 1,
}
# Folders the program never reaches into.
OUTSIDE = ("tests", "simxr", "bench", "recorder", "openxr_shared")
SOURCES = (".c", ".cpp", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def violations(root):
    root = pathlib.Path(root)
    found = []
    for folder, rank in LAYERS.items():
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if match is None:
                    continue
                target = match.group(1)
                upward = target in LAYERS and LAYERS[target] > rank
                if upward or target in OUTSIDE:
                    found.append(f"{path.relative_to(root)}:{number}: {folder}/ includes {target}/: {line.strip()}")
    return found


def selftest():
    # (file, its include, whether the rule allows it)
    cases = [
        ("app/run.cpp", "xr/session.h", True),
        ("xr/session.cpp", "render/memory.h", True),
        ("tracking/drift_latency.cpp", "audio/audio_engine.h", True),
        ("audio/audio_engine.h", "core/memory.h", True),
        ("core/console.cpp", "platform/platform.h", True),
        ("platform/posix/entry.cpp", "platform/entry.h", True),
        ("render/memory.cpp", "xr/xr_context.h", False),
        ("render/vulkan_device.cpp", "xr/openxr_instance.h", False),
        ("tracking/scene.h", "xr/input.h", False),
        ("core/memory.cpp", "app/globals.h", False),
        ("platform/entry.cpp", "app/run.h", False),
        ("platform/vulkan_surface.h", "render/vulkan.h", False),
        ("xr/frame_loop.cpp", "tests/support/x.h", False),
    ]
    failures = 0
    for source, include, allowed in cases:
        with tempfile.TemporaryDirectory() as scratch:
            path = pathlib.Path(scratch) / source
            path.parent.mkdir(parents=True)
            path.write_text(f'#include "{include}"\n')
            reported = violations(scratch)
        if bool(reported) == allowed:
            failures += 1
            verdict = "reported" if reported else "not reported"
            print(f"{source} including {include}: {verdict}, but the rule {'allows' if allowed else 'forbids'} it")
    return failures


def main(argv):
    if argv[1:] == ["--selftest"]:
        return 1 if selftest() else 0
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) run back up: app -> xr -> render -> (tracking, audio) -> core -> platform")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
