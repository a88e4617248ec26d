#!/usr/bin/env bash
# Prints deb-src lines for the Debian archives this machine installs its
# packages from (one-line and deb822 sources alike), limited to the system's
# own release. Fails when there are none.
#
# With "deb" as the first argument it prints binary package lines instead,
# and with "backports" as the second it adds the release's backports suite
# on each archive that carries the release itself.
set -euo pipefail
. /etc/os-release
release="${VERSION_CODENAME:?}"
type="${1:-deb-src}"
backports="${2:-}"
found=0

emit() {  # uri suite components...
  local uri="$1" suite="$2"; shift 2
  case "$suite" in
    "$release"|"$release"-updates|"$release"-security) ;;
    *) return ;;
  esac
  echo "$type [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite $*"
  if [ "$suite" = "$release" ] && [ "$backports" = backports ]; then
    echo "$type [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $release-backports $*"
  fi
  found=1
}

if [ -f /etc/apt/sources.list ]; then
  while read -r type rest; do
    [ "$type" = "deb" ] || continue
    rest="${rest#\[*\] }"
    # shellcheck disable=SC2086
    emit $rest
  done < <(grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list || true)
fi

for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  # One stanza per blank-line separated block.
  while IFS= read -r -d '' stanza; do
    types=$(sed -n 's/^Types:[[:space:]]*//p' <<<"$stanza")
    uris=$(sed -n 's/^URIs:[[:space:]]*//p' <<<"$stanza")
    suites=$(sed -n 's/^Suites:[[:space:]]*//p' <<<"$stanza")
    components=$(sed -n 's/^Components:[[:space:]]*//p' <<<"$stanza")
    [[ " $types " == *" deb "* ]] || continue
    for uri in $uris; do
      for suite in $suites; do
        # shellcheck disable=SC2086
        emit "$uri" "$suite" $components
      done
    done
  done < <(awk 'BEGIN{RS=""; ORS="\0"} {print}' "$file")
done

[ "$found" -eq 1 ]
