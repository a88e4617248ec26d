#!/usr/bin/env bash
# Makes the Windows tests' Wine prefix, once before any of them: Wine tests
# that start together on a missing prefix race to create it. The prefix's
# server is stopped afterwards, so that its registry is on disk for the
# private copies of wine_program.sh.
#   wine_prefix.sh <wine> <wineserver> <settings.reg>
set -euo pipefail
wine="$1" wineserver="$2" settings="$3"
: "${WINEPREFIX:?}" "${HOME:?}"
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$HOME"
timeout -k 10 180 "$wine" wineboot --init
timeout -k 10 60 "$wine" regedit /S "$(timeout 30 "$wine" winepath -w "$settings" | tr -d '\r')"
timeout 60 "$wineserver" -w
echo "Wine prefix ready: $WINEPREFIX"
