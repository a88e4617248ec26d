#!/usr/bin/env bash
# Sets up, builds and runs the program. Ctrl+C ends it.
# Without a configured OpenXR runtime it runs against the simulated headset.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target quandelmoritex simxr

if [ -z "${XR_RUNTIME_JSON:-}" ] &&
   [ ! -e "${XDG_CONFIG_HOME:-$HOME/.config}/openxr/1/active_runtime.json" ] &&
   [ ! -e /etc/xdg/openxr/1/active_runtime.json ]; then
  echo "No OpenXR runtime configured: using the simulated headset (simxr)."
  export XR_RUNTIME_JSON="$PWD/build/native/simxr/simxr.json"
fi
exec ./build/native/quandelmoritex
