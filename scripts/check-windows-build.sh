#!/usr/bin/env bash
# The cross build must give a 64-bit Windows console executable that needs no
# DLL but the system's and the OpenXR loader shipped beside it, a recording
# layer that needs none either, and the package with them and its readme.
set -euo pipefail
dir="$1"
exe="$dir/quandelmoritex.exe"
loader="$dir/openxr_loader.dll"
layer=XrApiLayer_quandelmoritex_recorder.dll
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q '^Magic[[:space:]]*020b' <<<"$headers" || { echo "$exe: not PE32+"; exit 1; }
grep -q '^Subsystem[[:space:]]*00000003' <<<"$headers" || { echo "$exe: not a console program"; exit 1; }
echo "$exe: PE32+ console executable"

# The system's DLLs, by the names the import tables give them.
system='^(kernel32|user32|advapi32|ole32|msvcrt|gdi32|shell32|avrt)\.dll$'
for file in "$exe" "$loader" "$dir/recorder/$layer"; do
  [ -f "$file" ] || { echo "$file: missing"; exit 1; }
  while read -r name; do
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$name")
    [ "$lower" = openxr_loader.dll ] && [ "$file" = "$exe" ] && continue
    grep -Eq "$system" <<<"$lower" || { echo "$file: needs $name, which Windows does not have"; exit 1; }
  done < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
done
echo "$exe, $loader, $layer: no DLL needed but the system's"

zip=$(ls "$dir"/quandelmoritex-*-windows-x86_64.zip)
listing=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')
expected="README.txt openxr_loader.dll quandelmoritex.exe record.bat recorder/ recorder/XR_APILAYER_QUANDELMORITEX_recorder.json recorder/$layer recorder/report.py simxr/ simxr/simxr.dll simxr/simxr.json try-without-headset.bat "
[ "$listing" = "$expected" ] || { echo "$zip holds: $listing"; exit 1; }
echo "$zip: $listing"

# What the zip holds: stripped binaries, the exe's version resource, and
# texts with Windows line ends throughout.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
unzip -q "$zip" -d "$unpacked"
for file in quandelmoritex.exe openxr_loader.dll simxr/simxr.dll "recorder/$layer"; do
  if x86_64-w64-mingw32-objdump -h "$unpacked/$file" | grep -q '[[:space:]]\.debug_'; then
    echo "$zip: $file has debug sections"; exit 1
  fi
done
version_strings=$(strings -el "$unpacked/quandelmoritex.exe" | tr '\n' ' ')
for field in ProductName ProductVersion FileDescription; do
  grep -q "$field" <<<"$version_strings" || { echo "$zip: quandelmoritex.exe has no $field in a version resource"; exit 1; }
done
for file in README.txt try-without-headset.bat record.bat; do
  if [ "$(grep -c $'\r$' "$unpacked/$file")" != "$(wc -l <"$unpacked/$file")" ] || [ -n "$(tail -c 1 "$unpacked/$file" | tr -d '\n')" ]; then
    echo "$zip: $file does not end every line with CR LF"; exit 1
  fi
done
echo "$zip: stripped, with a version resource, texts with CR LF"
