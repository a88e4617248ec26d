#!/usr/bin/env bash
# The Windows package as a user without a headset meets it: unpacked into a
# folder with a space in its name, try-without-headset.bat run by cmd in a
# fresh copy of the tests' prefix (no runtime registered). The built-in
# demonstration must run to its end, Ctrl+C must end the program with 0, and
# the registry must be as it was. With "record", record.bat runs it instead,
# on the package's simxr named as its readme says: the recording it leaves
# beside it must be complete, and the report made from it must give the
# figures the program printed (the report run by <python3>, the one with
# numpy and matplotlib).
#   package_test.sh <wine_program.sh> <package.zip> [<folder name> [record <python3>]]
set -u
harness="$1"
zip="$2"
folder="${3:-VR Tests}"
mode="${4:-try}"
python="${5:-python3}"
. "$(dirname "$0")/ctrl_c_steps.sh"

unpacked="$dir/Desktop/$folder"
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked" || { echo "FAIL: cannot unpack $zip"; exit 1; }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# Only the package's own files may point the loader at simxr and the layer.
unset XR_RUNTIME_JSON XR_API_LAYER_PATH XR_ENABLE_API_LAYERS QMX_RECORDER_DIR QMX_WINE_ACTIVE_RUNTIME \
    QMX_WINE_API_LAYERS
export QMX_WINE_CTRL_C_TARGET=quandelmoritex.exe
export QMX_WINE_REGISTRY_CHANGES="$dir/registry.diff"
bat=try-without-headset.bat
if [ "$mode" = record ]; then
    bat=record.bat
    XR_RUNTIME_JSON=$(windows_path "$unpacked/simxr/simxr.json")
    export XR_RUNTIME_JSON
fi
set -m
bash "$harness" cmd /c "$(windows_path "$unpacked/$bat")" >"$dir/out" 2>"$dir/err" &
pid=$!

# The demonstration takes about 17 s in real time; Wine and lavapipe start
# slowly on a loaded machine.
await_output "=== Test Complete. ===" 180
interrupt_program 2 60
[ -f "$dir/registry.diff" ] || report "the harness did not compare the registry"
[ -s "$dir/registry.diff" ] && report "the run changed the registry: $(cat "$dir/registry.diff")"
cat "$dir/out"
echo
echo "demonstration complete, exit code after Ctrl+C: 0, registry unchanged"
[ "$mode" = record ] || exit 0

recording="$unpacked/recordings"
[ -f "$recording/recording.json" ] || report "record.bat left no recording in $recording"
"$python" "$unpacked/recorder/report.py" "$recording" --out "$dir/report" --json "$dir/report.json" >"$dir/report.txt" 2>&1 ||
    report "the report failed: $(cat "$dir/report.txt")"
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
