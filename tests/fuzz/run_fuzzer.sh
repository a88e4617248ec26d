#!/usr/bin/env bash
# Runs one libFuzzer harness; each harness's build tree has a wrapper,
# qmx_fuzz_<name>.sh, that fills in everything up to OPTIONS.
#   run_fuzzer.sh replay BINARY CORPUS WORK SEEDS OPTIONS
#       every file of CORPUS and every seed, once: the regression test
#   run_fuzzer.sh fuzz BINARY CORPUS WORK SEEDS OPTIONS SECONDS [FLAG...]
#       fuzzes for SECONDS (0: until interrupted) from CORPUS and the seeds;
#       new inputs go to WORK/corpus, a failing input to WORK/artifacts
#   run_fuzzer.sh merge BINARY CORPUS WORK SEEDS OPTIONS
#       adds to CORPUS the inputs of WORK/corpus that reach code it does not
# SEEDS is a colon-separated list of files, OPTIONS a blank-separated list of
# libFuzzer flags for fuzzing; FLAGs are more of them.
set -euo pipefail
mode=$1 binary=$2 corpus=$3 work=$4 seeds=$5 options=$6
shift 6
seed_files=()
[ -z "$seeds" ] || IFS=: read -r -a seed_files <<<"$seeds"
read -r -a flags <<<"$options"

case "$mode" in
replay)
  inputs=()
  if [ -d "$corpus" ]; then
    while IFS= read -r -d "" file; do inputs+=("$file"); done < <(find "$corpus" -type f ! -name ".*" -print0 | sort -z)
  fi
  inputs+=("${seed_files[@]}")
  if [ ${#inputs[@]} -eq 0 ]; then
    echo "no inputs to replay in $corpus"
    exit 1
  fi
  echo "replaying ${#inputs[@]} inputs"
  # Given files, libFuzzer runs each once and stops at the first failure.
  exec "$binary" "${inputs[@]}"
  ;;
fuzz)
  seconds=$1
  shift
  rm -rf "$work/seeds" "$work/artifacts"
  mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"
  [ ${#seed_files[@]} -eq 0 ] || cp "${seed_files[@]}" "$work/seeds/"
  limit=()
  [ "$seconds" -eq 0 ] || limit=(-max_total_time="$seconds")
  # New inputs land in the first directory, so the tree's corpus stays as
  # committed.
  dirs=("$work/corpus" "$work/seeds")
  [ ! -d "$corpus" ] || dirs+=("$corpus")
  if "$binary" "${flags[@]}" "$@" "${limit[@]}" -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "${dirs[@]}"; then
    exit 0
  fi
  echo
  echo "The fuzzer found a failing input:"
  for file in "$work"/artifacts/*; do
    [ -e "$file" ] || continue
    echo "  $file"
    echo "  reproduce: $binary $file"
  done
  echo "Once the fault is mended, add the input to $corpus so the replay keeps it fixed."
  exit 1
  ;;
merge)
  mkdir -p "$corpus" "$work/corpus"
  exec "$binary" "${flags[@]}" -merge=1 "$corpus" "$work/corpus"
  ;;
*)
  echo "usage: run_fuzzer.sh replay|fuzz|merge BINARY CORPUS WORK SEEDS OPTIONS [SECONDS [FLAG...]]" >&2
  exit 2
  ;;
esac
