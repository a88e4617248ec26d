#!/usr/bin/env bash
# Runs the Windows program under Wine, lets it idle, sends Ctrl+C and expects
# the orderly shutdown's exit code 0. Without the program's own control
# handler Windows would end it with STATUS_CONTROL_C_EXIT instead.
set -u
wine="$1"
exe="$2"
out=$(mktemp)
"$wine" "$exe" >"$out" 2>&1 &
pid=$!
sleep 4
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the program ended by itself:"; cat "$out"; exit 1
fi
kill -INT "$pid"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "still running 10 s after Ctrl+C"; kill -KILL "$pid"; exit 1
fi
wait "$pid"
rc=$?
cat "$out"; rm -f "$out"
echo "exit code after Ctrl+C: $rc"
[ "$rc" -eq 0 ]
