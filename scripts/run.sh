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
  if [ -z "${SIMXR_SCENARIO:-}" ]; then
    echo "No OpenXR runtime configured: the simulated headset (simxr) runs its demonstration in real time:" \
      "A is pressed at 2 s, the drift is reported at about 9 s, the controller moves at about 14 s and the" \
      "test completes at about 17 s. The program then keeps rendering until Ctrl+C."
  else
    echo "No OpenXR runtime configured: the simulated headset (simxr) runs the scenario $SIMXR_SCENARIO."
  fi
  export XR_RUNTIME_JSON="$PWD/build/native/simxr/simxr.json"
fi
exec ./build/native/quandelmoritex
