#!/usr/bin/env bash
# Sets up, builds and runs the program. Ctrl+C ends it.
# Without a configured OpenXR runtime it runs against the simulated headset.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target quandelmoritex simxr

# Whether Vulkan runs on Debian 12's own lavapipe (Mesa 22), whose multiview
# pass can put both eyes into the left one: every view of a draw goes to the
# first layer when a triangle of it reaches beyond the view
# (tests/integration/render/multiview_probe_test.cpp). That is the driver
# named, or, with none named, the system's on a machine without a GPU.
old_lavapipe() {
  case "${VK_DRIVER_FILES:-${VK_ICD_FILENAMES:-}}" in
    "") ! ls /dev/dri/renderD* >/dev/null 2>&1 || return 1 ;;
    /usr/share/vulkan/icd.d/lvp_icd.*) ;;
    *) return 1 ;;
  esac
  local version
  version=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null) || return 1
  dpkg --compare-versions "$version" lt 23
}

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
  if old_lavapipe; then
    remedy="a newer mesa-vulkan-drivers (bookworm-backports)"
    [ -x build/native/with-test-vulkan ] && remedy="the tests' newer Mesa: build/native/with-test-vulkan bash scripts/run.sh"
    echo "Vulkan runs on Debian 12's own lavapipe, whose multiview pass can put both eyes into the left one" \
      "(in the demonstration it does while the controllers are out of view): simxr's captures and probes of" \
      "the right eye then show only the grey background. The test is not affected. Both eyes are drawn with" \
      "$remedy."
  fi
fi
exec ./build/native/quandelmoritex
