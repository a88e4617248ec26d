#!/usr/bin/env bash
# Two Ctrl+C while the main thread is stuck inside a library: the second ends
# the process at once with exit code 1, without running the libraries'
# detach (which would wait for the stuck thread for ever).
#   second_ctrl_c_test.sh <wine_program.sh> <second_ctrl_c.exe>
set -u
. "$(dirname "$0")/ctrl_c_steps.sh"
start_program "$1" "$2"
await_output "inside the driver" 120
kill -INT "$pid"
sleep 2
kill -0 "$pid" 2>/dev/null || report "the first Ctrl+C ended the process; it must only ask for the shutdown"
interrupt_expecting 30 1 "the second Ctrl+C"
cat "$dir/out"
echo "exit code after the second Ctrl+C: 1"
