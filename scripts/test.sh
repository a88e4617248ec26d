#!/usr/bin/env bash
# Sets up, builds and runs every test: the native build, the sanitizer build,
# the Windows cross build, and the fuzz harnesses (their corpora replayed,
# then a bounded fuzzing run of each).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake --preset native
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"

cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

cmake --preset windows
cmake --build --preset windows -j "$jobs"
bash scripts/check-windows-build.sh build/windows
ctest --preset windows -j "$jobs"

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"
