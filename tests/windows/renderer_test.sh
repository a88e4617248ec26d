#!/usr/bin/env bash
# The Windows program under Wine, whose vulkan-1.dll reaches the host's
# loader and lavapipe: the renderer's start-up with the start-up window and
# its surface, the idle loop, and Ctrl+C through the orderly shutdown to exit
# code 0, with the Khronos validation layer enabled from outside and silent.
# With QMX_BOX_RESIZE_WINDOW set, the box watcher resizes the start-up window
# while the first box is up, inside the swapchain's making: the resize must
# still recreate the swapchain (a second box) without the layer seeing a
# destroyed or leaked object.
#   renderer_test.sh <wine_program.sh> <program.exe>
set -u
harness="$1"
exe="$2"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/vk_layer_settings.txt" <<SETTINGS
khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG
khronos_validation.log_filename = $dir/validation.log
khronos_validation.report_flags = error,warn,perf
SETTINGS
export VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation
export VK_LAYER_SETTINGS_PATH="$dir"
export VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
# Mesa's X11 surfaces have 3 images at least, and the program says in a box
# that it expects 2: the box shows that the surface and swapchain were made.
: "${QMX_WINE_EXPECTED_BOX:?the box of a 3-image surface is expected}"

report() {
    echo "FAIL: $*"
    show_outputs
    echo "--- validation log:"; cat "$dir/validation.log" 2>/dev/null
    exit 1
}

. "$(dirname "$0")/ctrl_c_steps.sh"
start_program "$harness" "$exe"
# Printed while the device is chosen, then into the idle loop.
await_output "OpenXR wants different gpu" 120
interrupt_program 2 60
grep -q "^Fatal Error box: swapchainImageCount is not 2" "$dir/err" || report "no desktop swapchain on Wine's surface"
if [ -n "${QMX_BOX_RESIZE_WINDOW:-}" ]; then
    made=$(grep -c "^Fatal Error box: swapchainImageCount is not 2" "$dir/err")
    [ "$made" -ge 2 ] || report "the resize during the box recreated no swapchain ($made made)"
fi
[ -f "$dir/validation.log" ] || report "the validation layer never ran"
[ -s "$dir/validation.log" ] && report "the validation layer reported"
cat "$dir/out"
echo
echo "exit code after Ctrl+C: 0; the validation layer was silent"
