#!/usr/bin/env bash
# The harness must not hang on a modal "Fatal Error" box: it presses OK, the
# program goes on, and the run fails with the box's text.
#   box_test.sh <wine_program.sh> <fatal_box.exe>
set -u
out=$(mktemp) err=$(mktemp)
bash "$1" "$2" >"$out" 2>"$err"
rc=$?
echo "exit code $rc; standard output:"; cat "$out"; echo "standard error:"; cat "$err"
status=0
[ "$rc" -eq 126 ] || { echo "FAIL: expected the harness's box failure (126)"; status=1; }
grep -q '^Fatal Error box: A box the harness must press' "$err" || { echo "FAIL: box text not reported"; status=1; }
grep -q 'box dismissed' "$out" || { echo "FAIL: the box was not pressed"; status=1; }
rm -f "$out" "$err"
exit "$status"
