#!/usr/bin/env bash
# Makes the Windows tests' Wine prefixes, once before any of them: Wine tests
# that start together on a missing prefix race to create it. The template is
# made first and its server stopped, so that its registry is on disk; no
# program runs in it, and wine_program.sh copies it for each run. The shared
# prefix (WINEPREFIX) is one more copy, for the tests that run in it.
#   wine_prefix.sh <wine> <wineserver> <settings.reg> <template>
set -euo pipefail
trap 'echo "wine_prefix.sh: line $LINENO failed (exit code $?): $BASH_COMMAND" >&2' ERR
wine="$1" wineserver="$2" settings="$3" template="$4"
: "${WINEPREFIX:?}" "${HOME:?}"
shared="$WINEPREFIX"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$template"
rm -rf "$template" "$shared"
mkdir -p "$HOME"
timeout -k 10 180 "$wine" wineboot --init
timeout -k 10 60 "$wine" regedit /S "$(timeout 30 "$wine" winepath -w "$settings" | tr -d '\r')"
timeout 60 "$wineserver" -w
cp -a "$template" "$shared"
echo "Wine prefixes ready: $template, $shared"
