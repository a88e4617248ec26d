#!/usr/bin/env bash
# Makes the example recordings beside this script: the program on simxr with
# the recording layer, one recording per *.scenario.json. Usage:
#   recorder/examples/make_examples.sh [build directory, default build/native]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build/native}" && pwd)
for scenario in "$here"/*.scenario.json; do
    name=$(basename "$scenario" .scenario.json)
    rm -rf "${here:?}/$name"
    XR_RUNTIME_JSON="$build/simxr/simxr.json" SIMXR_SCENARIO="$scenario" \
    XR_API_LAYER_PATH="$build/recorder" XR_ENABLE_API_LAYERS=XR_APILAYER_QUANDELMORITEX_recorder \
    QMX_RECORDER_DIR="$here/$name" VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json LP_NUM_THREADS=1 \
    DISPLAY= timeout 120 "$build/quandelmoritex" >/dev/null 2>&1 || true
    # Nothing that names this machine or this moment.
    sed -i 's/"started_unix_s": [0-9]*/"started_unix_s": 0/' "$here/$name/recording.json"
    echo "$here/$name"
done
