#!/usr/bin/env bash
# Sets up, builds and runs the program. Ctrl+C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target quandelmoritex
exec ./build/native/quandelmoritex
