#!/usr/bin/env bash
# The Windows package as a user meets it: the zip unpacked into a folder of
# the given name (a Downloads folder, say), where its entries land under their
# one top folder; a vulkan-1.dll of someone else's (one that leaves a marker
# file when loaded) lies in each of the package's folders; and one of its
# .bat files runs in a fresh copy of the tests' prefix with no runtime
# registered. Whatever the mode, the planted library must stay unloaded and
# the registry must be as it was.
#
#   try               try-without-headset.bat, typed at a prompt in another
#                     folder (its path in quotes): the built-in demonstration
#                     must run to its end and Ctrl+C must end it with 0
#   try-double-click  the same started as Explorer's double-click starts it,
#                     in its own folder
#   record            in a prompt in the package's folder, the readme's line
#                     that names the package's simxr, then record.bat with a
#                     folder of the user's (in quotes, spaces and signs in its
#                     name): the recording must be there, complete, and the
#                     report made from it (by <python3>, the one with numpy
#                     and matplotlib) must give the figures the program printed
#   elevated          try-without-headset.bat double-clicked at a prompt that
#                     runs as administrator: one line must say what to do
#                     instead, and the program must not start
#
# <whoami.exe> answers for Windows' own (see whoami_integrity.c) in elevated
# mode, and in the others when QMX_WHOAMI_INTEGRITY_RID names a level;
# otherwise Wine's own answers.
#
#   package_test.sh <wine_program.sh> <package.zip> <planted vulkan-1.dll> <whoami.exe> <mode> <folder name> [<python3>]
set -u
harness="$1"
zip="$2"
planted="$3"
whoami="$4"
mode="$5"
folder="$6"
python="${7:-python3}"
marker=planted-vulkan-was-loaded
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
report() {
    # Whatever went wrong, a loaded planted library is the first thing to say.
    find "$dir" -name "$marker" -printf 'FAIL: the vulkan-1.dll in %h was loaded\n'
    echo "FAIL: $*"
    show_outputs
    exit 1
}
. "$(dirname "$0")/ctrl_c_steps.sh"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

top=$(basename "$zip" .zip)
mkdir -p "$dir/$folder"
unzip -q "$zip" -d "$dir/$folder" || report "cannot unpack $zip"
package="$dir/$folder/$top"
[ -f "$package/quandelmoritex.exe" ] || report "the zip has no top folder $top holding the program"
for sub in . simxr recorder; do
    cp "$planted" "$package/$sub/vulkan-1.dll" || report "cannot plant $planted in $sub"
done

# Only the package's own files may point the loader at simxr and the layer.
unset XR_RUNTIME_JSON XR_API_LAYER_PATH XR_ENABLE_API_LAYERS QMX_RECORDER_DIR QMX_WINE_ACTIVE_RUNTIME \
    QMX_WINE_API_LAYERS
export QMX_WINE_CTRL_C_TARGET=quandelmoritex.exe
export QMX_WINE_REGISTRY_CHANGES="$dir/registry.diff"
if [ "$mode" = elevated ]; then
    export QMX_WHOAMI_INTEGRITY_RID="${QMX_WHOAMI_INTEGRITY_RID:-12288}"
fi
[ -n "${QMX_WHOAMI_INTEGRITY_RID:-}" ] && export QMX_WINE_SYSTEM_PROGRAMS="$whoami"

# Wine runs a .bat it is given as Windows' CreateProcess does: through cmd,
# the file's path in quotes. The current folder is Explorer's for a
# double-click, the prompt's otherwise.
bat="$package/try-without-headset.bat"
started_in="$dir"
case "$mode" in
    try) ;;
    try-double-click | elevated) started_in="$package" ;;
    record)
        recording="$dir/$folder/Recordings & co/run 1 ^!"
        readme_line=$(tr -d '\r' <"$package/README.txt" | sed -n 's/^ *\(set "XR_RUNTIME_JSON=.*\)$/\1/p')
        [ -n "$readme_line" ] || report "README.txt has no line that sets XR_RUNTIME_JSON"
        # What is typed at the prompt, as a .bat of its own, which cmd reads
        # in the console's code page: the folder is named relative to the
        # current one.
        bat="$dir/prompt.bat"
        printf '@echo off\r\n%s\r\nrecord.bat "..\\Recordings & co\\run 1 ^!"\r\n' "$readme_line" >"$bat"
        started_in="$package"
        ;;
    *) report "no mode $mode" ;;
esac
set -m
(cd "$started_in" && exec bash "$harness" "$(windows_path "$bat")") </dev/null >"$dir/out" 2>"$dir/err" &
pid=$!

check_after_run() {
    [ -n "$(find "$dir" -name "$marker")" ] && report "a planted vulkan-1.dll was loaded"
    [ -f "$dir/registry.diff" ] || report "the harness did not compare the registry"
    [ -s "$dir/registry.diff" ] && report "the run changed the registry: $(cat "$dir/registry.diff")"
}

if [ "$mode" = elevated ]; then
    for _ in $(seq 1 1200); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && { stop_program; report "still running 120 s after the start"; }
    wait "$pid"
    rc=$?
    tr -d '\r' <"$dir/out" >"$dir/console"
    [ "$rc" -ne 0 ] || report "the .bat ended with 0 at an elevated prompt"
    [ "$(grep -c 'administrator' "$dir/console")" = 1 ] || report "not one line about the elevated prompt"
    grep 'administrator' "$dir/console" | grep -q 'try-without-headset.bat.*not .*administrator' ||
        report "the line does not say to run try-without-headset.bat at a prompt not run as administrator"
    grep -q 'simxr' "$dir/console" && report "the program was started"
    check_after_run
    cat "$dir/console"
    echo "the elevated prompt is told what to do, the program not started, registry unchanged"
    exit 0
fi

# The demonstration takes about 17 s in real time; Wine and lavapipe start
# slowly on a loaded machine.
await_output "=== Test Complete. ===" 180
interrupt_program 2 60
check_after_run
cat "$dir/out"
echo
echo "demonstration complete, exit code after Ctrl+C: 0, planted vulkan-1.dll unloaded, registry unchanged"
[ "$mode" = record ] || exit 0

[ -f "$recording/recording.json" ] || report "record.bat left no recording in $recording"
"$python" "$package/recorder/report.py" "$recording" --out "$dir/report" --json "$dir/report.json" \
    >"$dir/report.txt" 2>&1 || report "the report failed: $(cat "$dir/report.txt")"
tr -d '\r' <"$dir/out" >"$dir/console"
"$python" - "$recording/recording.json" "$dir/report.json" "$dir/console" <<'CHECK' || report "the recording does not hold the run"
import json, sys
header, report = (json.load(open(path, encoding="utf-8")) for path in sys.argv[1:3])
# cmd's own lines (the .bat's) come in the console's code page.
console = open(sys.argv[3], encoding="utf-8", errors="replace").read()
def line(text):
    at = console.find(text)
    return console[at:console.index("\n", at)] if at >= 0 else None
printed = [line("Max Delta from Initial Position: "), line("Required Move: ")]
problems = []
if header["complete"] is not True:
    problems.append("the recording was not closed")
if header["streams"]["frames"]["records"] < 1500 or header["streams"]["poses"]["records"] < 1500:
    problems.append(f"too few records for the whole demonstration: {header['streams']}")
tests = report["drift_tests"]
if len(tests) != 1 or tests[0]["printed"] != printed:
    problems.append(f"the report says {[t['printed'] for t in tests]}, the program printed {printed}")
print("\n".join(problems) or f"recorded: {header['streams']['frames']['records']} frames; the report says {printed}")
sys.exit(1 if problems else 0)
CHECK
