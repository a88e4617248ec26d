#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Does nothing when they are all present.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config file
  # Windows cross build and running it
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64
  # the OpenXR loader built for Windows from Debian's source: its code
  # generation, the mingw fixes, and a look into the package zip
  python3-jinja2 patch unzip
  # simxr built for Windows: zlib under its PNG captures
  libz-mingw-w64-dev
  # tests
  libgtest-dev
  # fuzzing: clang with libFuzzer and the sanitizer runtimes; llvm for the
  # symbolizer of their reports
  clang libclang-rt-14-dev llvm
  # OpenXR: loader, headers, validation layer
  libopenxr-dev libopenxr-loader1 openxr-layer-corevalidation
  # the peer OpenXR application the benchmark compares with (hello_xr), and
  # perf for its split of the main thread's CPU
  libopenxr-utils linux-perf
  # Vulkan: loader, headers, volk, software driver, validation layer, shader
  # compiler and SPIR-V checker
  libvulkan-dev libvulkan-volk-dev mesa-vulkan-drivers vulkan-validationlayers glslc spirv-tools
  # windowing (XCB with RandR) and a display server for tests
  libxcb1-dev libxcb-randr0-dev xvfb
  # audio
  libspeexdsp-dev libasound2-dev libasound2-plugins pulseaudio pulseaudio-utils sox
  # the simulated headset
  nlohmann-json3-dev libpng-dev
  python3
  # the recording layer's report tool
  python3-numpy python3-matplotlib python3-pandas
  # the report page opened in a real browser by its test
  chromium
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# The report page test drives the browser from Node.js. A machine may carry a
# Node.js of its own (with its npm built in), which Debian's npm conflicts
# with: take Debian's only when there is no npm at all.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
