#!/usr/bin/env bash
# Runs the Windows program under Wine, lets it idle, sends Ctrl+C and expects
# the orderly shutdown's exit code 0. Without the program's own control
# handler Windows would end it with STATUS_CONTROL_C_EXIT instead.
#   ctrl_c_test.sh <wine_program.sh> <program.exe>
set -u
harness="$1"
exe="$2"
out=$(mktemp)
# Job control, so that the harness starts with SIGINT not ignored.
set -m
bash "$harness" "$exe" >"$out" 2>&1 &
pid=$!
# Idle for a while: the harness needs a few seconds to start Wine.
sleep 6
if ! kill -0 "$pid" 2>/dev/null; then
    echo "the program ended by itself:"; cat "$out"; rm -f "$out"; exit 1
fi
kill -INT "$pid"
for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    echo "still running 30 s after Ctrl+C"; kill -TERM "$pid"; wait "$pid"; cat "$out"; rm -f "$out"; exit 1
fi
wait "$pid"
rc=$?
cat "$out"; rm -f "$out"
echo "exit code after Ctrl+C: $rc"
[ "$rc" -eq 0 ]
