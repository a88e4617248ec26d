#!/usr/bin/env bash
# The Windows program in a folder that also holds a vulkan-1.dll of someone
# else's (one that leaves a marker file when loaded): the program must take
# the system's Vulkan loader, never the planted one, and still reach Vulkan
# (the desktop swapchain's box shows a surface and swapchain were made).
#   planted_vulkan_test.sh <wine_program.sh> <program.exe> <planted vulkan-1.dll>
set -u
harness="$1"
exe="$2"
planted="$3"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
: "${QMX_WINE_EXPECTED_BOX:?the box of a 3-image surface is expected}"

report() {
    # Whatever went wrong, a loaded planted library is the first thing to say.
    [ -e "$dir/app/planted-vulkan-was-loaded" ] && echo "FAIL: the vulkan-1.dll beside the program was loaded"
    echo "FAIL: $*"
    show_outputs
    exit 1
}
. "$(dirname "$0")/ctrl_c_steps.sh"

# The program with what ships beside it, and the planted library.
mkdir "$dir/app"
cp "$exe" "$(dirname "$exe")"/*.dll "$dir/app/" || report "cannot copy the program"
cp "$planted" "$dir/app/vulkan-1.dll" || report "cannot plant $planted"
export VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json

start_program "$harness" "$dir/app/$(basename "$exe")"
await_output "OpenXR wants different gpu" 120
interrupt_program 2 60
[ -e "$dir/app/planted-vulkan-was-loaded" ] && report "the vulkan-1.dll beside the program was loaded"
grep -q "^Fatal Error box: swapchainImageCount is not 2" "$dir/err" || report "the program did not reach Vulkan"
echo "the planted vulkan-1.dll stayed unloaded; the system's Vulkan made the desktop swapchain"
