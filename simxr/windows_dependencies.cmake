# What simxr links for the mingw build, where Debian has no Windows packages
# of its own: libpng compiled from Debian's source package (over
# libz-mingw-w64-dev's zlib), nlohmann_json's headers, and an import library
# for the two functions of vulkan-1.dll that simxr calls directly.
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

set(vulkan_def "${CMAKE_CURRENT_BINARY_DIR}/vulkan-1.def")
set(vulkan_implib "${CMAKE_CURRENT_BINARY_DIR}/libvulkan-1.dll.a")
file(WRITE "${vulkan_def}" "LIBRARY vulkan-1.dll\nEXPORTS\n    vkGetInstanceProcAddr\n    vkCreateDevice\n")
find_program(SIMXR_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)
add_custom_command(OUTPUT "${vulkan_implib}"
  COMMAND ${SIMXR_DLLTOOL} -d "${vulkan_def}" -l "${vulkan_implib}"
  DEPENDS "${vulkan_def}" VERBATIM)
add_custom_target(simxr_vulkan_implib DEPENDS "${vulkan_implib}")
add_library(simxr_vulkan INTERFACE)
target_link_libraries(simxr_vulkan INTERFACE qmx_khronos "${vulkan_implib}")
add_dependencies(simxr_vulkan simxr_vulkan_implib)
add_library(Vulkan::Vulkan ALIAS simxr_vulkan)
