#!/usr/bin/env bash
# Builds the libFuzzer harnesses and fuzzes each for as long as asked, on
# every core (libFuzzer's fork mode).
#   scripts/fuzz.sh [--merge] [SECONDS] [HARNESS...]
# SECONDS per harness: 600 unless given, 0 runs until Ctrl+C. HARNESS is a
# harness's name (wave_loader, ...); all of them by default.
# New inputs collect in build/fuzz/tests/fuzz/work/<harness>/corpus; with
# --merge, those that reach code the committed corpus does not are added to
# tests/fuzz/corpus/<harness>. A failing input is left in
# build/fuzz/tests/fuzz/work/<harness>/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
seconds=600
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

bash scripts/setup.sh
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for wrapper in build/fuzz/tests/fuzz/qmx_fuzz_*.sh; do
    name=$(basename "$wrapper" .sh)
    harnesses+=("${name#qmx_fuzz_}")
  done
fi

status=0
for harness in "${harnesses[@]}"; do
  wrapper=build/fuzz/tests/fuzz/qmx_fuzz_$harness.sh
  if [ ! -f "$wrapper" ]; then
    echo "no harness $harness" >&2
    exit 2
  fi
  echo "== $harness: ${seconds}s on $(nproc) cores"
  bash "$wrapper" fuzz "$seconds" -fork="$(nproc)" || status=1
  [ "$merge" -eq 0 ] || bash "$wrapper" merge
done
exit $status
