# What simxr links for the mingw build, where Debian has no Windows packages
# of its own: libpng compiled from Debian's source package (over
# libz-mingw-w64-dev's zlib), nlohmann_json's headers, and the Vulkan
# headers.
include(DebianSource)
qmx_debian_source(libpng1.6 QMX_LIBPNG_SOURCE libpng_source)
if(NOT EXISTS "${libpng_source}/pngwrite.c")
  message(FATAL_ERROR "No libpng source in ${libpng_source}")
endif()
# The configuration header its own build would have made.
set(libpng_generated "${CMAKE_CURRENT_BINARY_DIR}/libpng-include")
configure_file("${libpng_source}/scripts/pnglibconf.h.prebuilt" "${libpng_generated}/pnglibconf.h" COPYONLY)
set(libpng_sources png pngerror pngget pngmem pngpread pngread pngrio pngrtran pngrutil pngset pngtrans pngwio pngwrite
  pngwtran pngwutil)
list(TRANSFORM libpng_sources PREPEND "${libpng_source}/")
list(TRANSFORM libpng_sources APPEND ".c")
add_library(simxr_png STATIC ${libpng_sources})
target_include_directories(simxr_png SYSTEM PUBLIC "${libpng_source}" "${libpng_generated}")
find_library(SIMXR_ZLIB NAMES libz.a REQUIRED)
find_path(SIMXR_ZLIB_INCLUDE zlib.h REQUIRED)
target_include_directories(simxr_png SYSTEM PUBLIC "${SIMXR_ZLIB_INCLUDE}")
target_link_libraries(simxr_png PUBLIC "${SIMXR_ZLIB}")
target_compile_options(simxr_png PRIVATE -w)
add_library(PNG::PNG ALIAS simxr_png)
qmx_third_party(libpng NAME "libpng" LICENSE "libpng-2.0"
  PATHS $<TARGET_FILE:simxr_png>
  VERSION_FROM "${libpng_source}/png.h" "define PNG_LIBPNG_VER_STRING \"([0-9.]+)\""
  DEBIAN_SOURCE "${libpng_source_fetched_in}"
  LICENSE_FILES "${libpng_source}/LICENSE")
qmx_third_party(zlib NAME "zlib" LICENSE "Zlib"
  PATHS "${SIMXR_ZLIB}"
  PACKAGE_OF "${SIMXR_ZLIB}"
  COPYRIGHT_FILES "*")

# Header-only, so the host's copy serves; linked into a directory of its own
# to keep the rest of the host's /usr/include off the cross compiler's path.
set(json_include "${CMAKE_CURRENT_BINARY_DIR}/json-include")
file(MAKE_DIRECTORY "${json_include}")
if(NOT EXISTS "${json_include}/nlohmann")
  file(CREATE_LINK /usr/include/nlohmann "${json_include}/nlohmann" SYMBOLIC)
endif()
add_library(simxr_json INTERFACE)
target_include_directories(simxr_json SYSTEM INTERFACE "${json_include}")
add_library(nlohmann_json::nlohmann_json ALIAS simxr_json)
# Its templates' code lands in simxr's own objects, in sections named after
# its namespace.
qmx_third_party(nlohmann_json NAME "JSON for Modern C++ (nlohmann/json)" LICENSE "MIT"
  SECTIONS "8nlohmann"
  PACKAGE_OF "/usr/include/nlohmann/json.hpp"
  COPYRIGHT_FILES "*" "include/*")

# The Vulkan headers only: simxr links no Vulkan loader (system_vulkan.cpp
# takes the system's).
add_library(Vulkan::Vulkan ALIAS qmx_khronos)
