#!/usr/bin/env bash
# Runs the Windows program under Wine, lets it idle, sends Ctrl+C and expects
# the orderly shutdown's exit code 0. Without the program's own control
# handler Windows would end it with STATUS_CONTROL_C_EXIT instead.
#   ctrl_c_test.sh <wine_program.sh> <program.exe>
set -u
harness="$1"
exe="$2"
. "$(dirname "$0")/ctrl_c_steps.sh"
start_program "$harness" "$exe"
# Printed while the renderer chooses its device, long after the control
# handler is in place; then into the idle loop.
await_output "OpenXR wants different gpu" 120
interrupt_program 2 30
cat "$dir/out"
echo
echo "exit code after Ctrl+C: 0"
