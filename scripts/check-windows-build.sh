#!/usr/bin/env bash
# The cross build must give a 64-bit Windows console executable and the
# package a user unzips: its entries under one top folder named like the zip,
# its checksum beside it, binaries that need no DLL but Windows' own and the
# package's (in particular, no vulkan-1.dll, which a folder of downloads may
# hold: the programs load it from the system folder themselves), each with the
# version resource of the one version, a third-party notice for every piece
# of others' software bundled, and scripts with short Windows lines.
#   check-windows-build.sh <build dir>
set -euo pipefail
dir="$1"
fail() { echo "FAIL: $*"; exit 1; }

exe="$dir/quandelmoritex.exe"
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q '^Magic[[:space:]]*020b' <<<"$headers" || fail "$exe: not PE32+"
grep -q '^Subsystem[[:space:]]*00000003' <<<"$headers" || fail "$exe: not a console program"
echo "$exe: PE32+ console executable"

zip=$(ls "$dir"/quandelmoritex-*-windows-x86_64.zip)
name=$(basename "$zip")
top="${name%.zip}"
version="${top#quandelmoritex-}"
version="${version%-windows-x86_64}"
(cd "$dir" && sha256sum --quiet -c "$name.sha256") || fail "$name.sha256 does not verify the zip"
grep -Eq "^[0-9a-f]{64}  $name\$" "$dir/$name.sha256" || fail "$name.sha256 is not one sha256sum line for $name"
echo "$name.sha256: verifies"

layer=XrApiLayer_quandelmoritex_recorder.dll
listing=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')
expected=""
for entry in README.txt THIRD-PARTY-NOTICES.txt openxr_loader.dll quandelmoritex.exe record.bat recorder/ \
    recorder/XR_APILAYER_QUANDELMORITEX_recorder.json "recorder/$layer" recorder/report.py simxr/ simxr/simxr.dll \
    simxr/simxr.json try-without-headset.bat; do
    expected+="$top/$entry "
done
[ "$listing" = "$top/ $expected" ] || [ "$listing" = "$expected" ] || fail "$zip holds: $listing"
echo "$zip: $listing"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
unzip -q "$zip" -d "$unpacked"
package="$unpacked/$top"

# Every binary's imports: Windows' own DLLs, and those of the package.
system='^(kernel32|user32|advapi32|ole32|msvcrt|gdi32|shell32|avrt)\.dll$'
shipped=$(cd "$package" && find . -iname '*.dll' -printf '%f\n' | tr '[:upper:]' '[:lower:]')
binaries=()
while IFS= read -r -d '' file; do binaries+=("$file"); done < <(find "$package" \( -iname '*.exe' -o -iname '*.dll' \) -print0)
for file in "${binaries[@]}"; do
    while read -r import; do
        lower=$(tr '[:upper:]' '[:lower:]' <<<"$import")
        grep -Eq "$system" <<<"$lower" && continue
        grep -qxF "$lower" <<<"$shipped" && continue
        fail "${file#"$package"/} needs $import, which is neither Windows' own nor in the package"
    done < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
    if x86_64-w64-mingw32-objdump -h "$file" | grep -q '[[:space:]]\.debug_'; then
        fail "${file#"$package"/} has debug sections"
    fi
done
echo "${#binaries[@]} binaries, stripped, need no DLL but Windows' own and the package's"

# The project's binaries carry the version resource of the zip's version.
IFS=. read -r major minor patch <<<"$version"
for entry in quandelmoritex.exe:0x1 simxr/simxr.dll:0x2 "recorder/$layer:0x2"; do
    file="${entry%:*}"
    resource=$(x86_64-w64-mingw32-windres -i "$package/$file" -O rc 2>/dev/null | tr -d '\r') ||
        fail "$file has no resources"
    for line in "FILEVERSION $major, $minor, $patch, 0" "PRODUCTVERSION $major, $minor, $patch, 0" \
        "FILETYPE ${entry##*:}" "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
        "VALUE \"ProductName\", \"quandelmoritex\"" "VALUE \"OriginalFilename\", \"$(basename "$file")\""; do
        grep -qF "$line" <<<"$resource" || fail "$file's version resource lacks $line"
    done
    grep -q 'VALUE "FileDescription", "[^"]' <<<"$resource" || fail "$file's version resource has no description"
done
echo "quandelmoritex.exe, simxr.dll, $layer: version resources of $version"

for file in README.txt THIRD-PARTY-NOTICES.txt try-without-headset.bat record.bat; do
    if [ "$(grep -c $'\r$' "$package/$file")" != "$(wc -l <"$package/$file")" ] ||
        [ -n "$(tail -c 1 "$package/$file" | tr -d '\n')" ]; then
        fail "$file does not end every line with CR LF"
    fi
done
for file in try-without-headset.bat record.bat; do
    long=$(tr -d '\r' <"$package/$file" | awk 'length($0) > 80 { print NR ": " $0 }')
    [ -z "$long" ] || fail "$file has lines longer than 80 characters: $long"
done
echo "texts with CR LF, .bat lines of 80 characters at most"

# The notices: at least the pieces each binary is known to be made of, each
# with its version and licence text. (The build itself stops when a link
# takes in anything the notices do not account for.)
python3 - "$package/THIRD-PARTY-NOTICES.txt" "$layer" <<'CHECK'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read().replace("\r\n", "\n")
layer = "recorder\\" + sys.argv[2]
runtime = ["mingw-w64 runtime", "GCC runtime libraries", "winpthreads"]
expected = {
    "quandelmoritex.exe": ["speexdsp", "volk"] + runtime,
    "openxr_loader.dll": ["OpenXR loader", "JsonCpp"] + runtime,
    "simxr\\simxr.dll": ["libpng", "zlib", "nlohmann/json"] + runtime,
    layer: runtime,
}
entries = {}
for entry in text.split("\n" + "-" * 72 + "\n")[1:]:
    lines = entry.split("\n")
    fields = dict(re.findall(r"^(Version|Licence|In): +(.+)$", entry, re.M))
    body = entry.split("\n\n", 2)[2] if entry.count("\n\n") >= 2 else ""
    entries[lines[0]] = (fields, body)
problems = []
for binary, pieces in expected.items():
    for piece in pieces:
        found = [(n, e) for n, e in entries.items() if piece in n]
        if not found:
            problems.append(f"no entry for {piece}, which {binary} holds")
            continue
        name, (fields, body) = found[0]
        if binary not in fields.get("In", "").split(", "):
            problems.append(f"{name}: not said to be in {binary}")
        if not re.search(r"[0-9]", fields.get("Version", "")):
            problems.append(f"{name}: no version")
        if not fields.get("Licence") or len(body) < 200:
            problems.append(f"{name}: no licence text")
if "Apache License" not in entries.get(next((n for n in entries if "OpenXR loader" in n), ""), ({}, ""))[1]:
    problems.append("the OpenXR loader's entry lacks the Apache License's text")
print("\n".join(f"FAIL: THIRD-PARTY-NOTICES.txt: {p}" for p in problems) or
      f"THIRD-PARTY-NOTICES.txt: {len(entries)} pieces, each bundled one with version and licence")
sys.exit(1 if problems else 0)
CHECK
