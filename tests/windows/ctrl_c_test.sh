#!/usr/bin/env bash
# Runs the Windows program under Wine, lets it run, sends Ctrl+C and expects
# the orderly shutdown's exit code 0. Without the program's own control
# handler Windows would end it with STATUS_CONTROL_C_EXIT instead.
#   ctrl_c_test.sh <wine_program.sh> <program.exe> [<text> [<idle seconds>]]
# Ctrl+C comes <idle seconds> (2) after the program printed <text>, by
# default a line printed while the renderer chooses its device, long after
# the control handler is in place, after which a program without a runtime
# idles.
set -u
harness="$1"
exe="$2"
text="${3:-OpenXR wants different gpu}"
idle="${4:-2}"
. "$(dirname "$0")/ctrl_c_steps.sh"
start_program "$harness" "$exe"
await_output "$text" 120
interrupt_program "$idle" 30
cat "$dir/out"
echo
echo "exit code after Ctrl+C: 0"
