#!/usr/bin/env bash
# The cross build must give a 64-bit Windows console executable.
set -euo pipefail
exe="$1/quandelmoritex.exe"
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q '^Magic[[:space:]]*020b' <<<"$headers" || { echo "$exe: not PE32+"; exit 1; }
grep -q '^Subsystem[[:space:]]*00000003' <<<"$headers" || { echo "$exe: not a console program"; exit 1; }
echo "$exe: PE32+ console executable"
