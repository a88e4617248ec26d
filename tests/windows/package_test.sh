#!/usr/bin/env bash
# The Windows package as a user without a headset meets it: unpacked into a
# folder with a space in its name, try-without-headset.bat run by cmd in a
# fresh copy of the tests' prefix (no runtime registered). The built-in
# demonstration must run to its end, Ctrl+C must end the program with 0, and
# the registry must be as it was.
#   package_test.sh <wine_program.sh> <package.zip> [<folder name>]
set -u
harness="$1"
zip="$2"
folder="${3:-VR Tests}"
. "$(dirname "$0")/ctrl_c_steps.sh"

unpacked="$dir/Desktop/$folder"
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked" || { echo "FAIL: cannot unpack $zip"; exit 1; }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# Only the .bat may point the loader at simxr.
unset XR_RUNTIME_JSON QMX_WINE_ACTIVE_RUNTIME QMX_WINE_API_LAYERS
export QMX_WINE_CTRL_C_TARGET=quandelmoritex.exe
export QMX_WINE_REGISTRY_CHANGES="$dir/registry.diff"
set -m
bash "$harness" cmd /c "$(windows_path "$unpacked/try-without-headset.bat")" >"$dir/out" 2>"$dir/err" &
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
