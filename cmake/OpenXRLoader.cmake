# The Khronos OpenXR loader, as the target qmx_openxr_loader.
#
# Linux: Debian's libopenxr_loader. MSVC: vcpkg's openxr-loader.
# mingw-w64: Debian ships no Windows build, so openxr_loader.dll is built here
# from Debian's own source package (and jsoncpp's, whose bundled copy Debian
# strips), with three small fixes for mingw in openxr_loader_mingw.patch.
# Programs on Windows ship openxr_loader.dll beside themselves:
# qmx_ship_openxr_loader(<target>) copies it there.
function(qmx_ship_openxr_loader target)
  if(WIN32)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${QMX_OPENXR_LOADER_DLL}" $<TARGET_FILE_DIR:${target}>)
  endif()
endfunction()

if(NOT MINGW)
  find_package(OpenXR CONFIG REQUIRED)
  add_library(qmx_openxr_loader INTERFACE)
  target_link_libraries(qmx_openxr_loader INTERFACE OpenXR::openxr_loader)
  if(WIN32)
    set(QMX_OPENXR_LOADER_DLL "$<TARGET_FILE:OpenXR::openxr_loader>" CACHE INTERNAL "")
  endif()
  return()
endif()

include(DebianSource)
include(ExternalProject)
qmx_debian_source(openxr-sdk-source QMX_OPENXR_SDK_SOURCE openxr_source)
qmx_debian_source(libjsoncpp QMX_JSONCPP_SOURCE jsoncpp_source)
foreach(needed "${openxr_source}/src/loader/loader_core.cpp" "${jsoncpp_source}/src/lib_json/json_reader.cpp")
  if(NOT EXISTS "${needed}")
    message(FATAL_ERROR "${needed} is missing: not an unpacked OpenXR SDK and jsoncpp source")
  endif()
endforeach()

# The loader's code generation needs jinja2, which Debian packages for the
# system's python3 (python3-jinja2), not for any other python on the PATH.
find_program(QMX_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QMX_SYSTEM_PYTHON3)
  find_program(QMX_SYSTEM_PYTHON3 python3 REQUIRED)
endif()
execute_process(COMMAND ${QMX_SYSTEM_PYTHON3} -c "import jinja2" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
if(failed)
  message(FATAL_ERROR "${QMX_SYSTEM_PYTHON3} cannot import jinja2, which the OpenXR loader's code generation needs (python3-jinja2)")
endif()

# The patched tree lives in the build tree, so a given unpacked copy stays
# untouched; it is made again when the patch or a source changes.
set(loader_root "${CMAKE_BINARY_DIR}/openxr-loader")
set(loader_source "${loader_root}/source")
set(loader_patch "${CMAKE_CURRENT_LIST_DIR}/openxr_loader_mingw.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${loader_patch}")
file(SHA256 "${loader_patch}" patch_hash)
set(prepared "${patch_hash} ${openxr_source} ${jsoncpp_source}")
set(prepared_stamp "${loader_root}/prepared.txt")
set(stamp_text "")
if(EXISTS "${prepared_stamp}")
  file(READ "${prepared_stamp}" stamp_text)
endif()
if(NOT stamp_text STREQUAL prepared)
  message(STATUS "Preparing the OpenXR loader source")
  file(REMOVE_RECURSE "${loader_source}" "${prepared_stamp}")
  file(COPY "${openxr_source}/" DESTINATION "${loader_source}")
  # Where the loader's build looks for the jsoncpp that Debian took out.
  file(COPY "${jsoncpp_source}/" DESTINATION "${loader_source}/src/external/jsoncpp")
  find_program(QMX_PATCH patch REQUIRED)
  execute_process(COMMAND ${QMX_PATCH} -p1 --forward --batch --quiet -i "${loader_patch}"
    WORKING_DIRECTORY "${loader_source}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${loader_patch} does not apply to ${openxr_source}")
  endif()
  file(WRITE "${prepared_stamp}" "${prepared}")
endif()

set(loader_binary "${loader_root}/build")
set(QMX_OPENXR_LOADER_DLL "${loader_binary}/src/loader/openxr_loader.dll" CACHE INTERNAL "")
# Where its link runs: the paths in its link map are relative to it.
set(QMX_OPENXR_LOADER_DIR "${loader_binary}" CACHE INTERNAL "")
set(loader_implib "${loader_binary}/src/loader/libopenxr_loader.dll.a")
# The OpenXR core validation layer too, for the tests under Wine.
set(QMX_OPENXR_VALIDATION_LAYER_JSON "${loader_binary}/src/api_layers/XrApiLayer_core_validation.json"
  CACHE INTERNAL "")
ExternalProject_Add(qmx_openxr_loader_build
  SOURCE_DIR "${loader_source}"
  BINARY_DIR "${loader_binary}"
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=Release
    -DPYTHON_EXECUTABLE=${QMX_SYSTEM_PYTHON3}
    # The DLL needs nothing but the system's own DLLs; stripped, it is a
    # fifth of its size. Its link map (openxr_loader.dll.map) names what the
    # link took in, for the package's notices.
    "-DCMAKE_SHARED_LINKER_FLAGS=-static -static-libgcc -static-libstdc++ -s -Wl,-Map=%.map"
    -DDYNAMIC_LOADER=ON
    -DBUILD_TESTS=OFF
    -DBUILD_API_LAYERS=ON
    -DBUILD_CONFORMANCE_TESTS=OFF
    -DBUILD_WITH_SYSTEM_JSONCPP=OFF
    # Its std::experimental::filesystem would need libstdc++fs; the loader's
    # own Win32 file code does the same.
    -DBUILD_WITH_STD_FILESYSTEM=OFF
    # The Vulkan headers only, through the Khronos include directory of
    # symlinks. FindVulkan also wants a library, which the loader never links.
    -DVulkan_INCLUDE_DIR=${qmx_khronos_include}
    -DVulkan_LIBRARY=vulkan-1
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target openxr_loader XrApiLayer_core_validation
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${QMX_OPENXR_LOADER_DLL}" "${loader_implib}" "${QMX_OPENXR_VALIDATION_LAYER_JSON}")

# What the package's notices say of it: the loader's own code, and the JSON
# reader compiled into it.
set(loader_objects "${loader_binary}/src/loader/CMakeFiles/openxr_loader.dir")
qmx_third_party(openxr_loader NAME "OpenXR loader (Khronos OpenXR SDK)" LICENSE "Apache-2.0"
  PATHS "${loader_binary}/src/loader"
  VERSION_FROM "${openxr_source}/specification/registry/xr.xml"
    "XR_CURRENT_API_VERSION</name> <type>XR_MAKE_VERSION</type>\\(([0-9]+), ([0-9]+), ([0-9]+)\\)"
  DEBIAN_SOURCE "${openxr_source_fetched_in}"
  LICENSE_FILES "${openxr_source}/LICENSE"
  NOTICE_FROM "${openxr_source}"
  NOTE "Its sources are offered under Apache-2.0 OR MIT, taken here under Apache-2.0 and changed a little to build with mingw-w64, to open manifests under any folder name and to honour its environment variables under Wine.")
qmx_third_party(jsoncpp NAME "JsonCpp" LICENSE "MIT OR LicenseRef-public-domain"
  PATHS "${loader_objects}/__/external/jsoncpp"
  VERSION_FROM "${jsoncpp_source}/include/json/version.h" "define JSONCPP_VERSION_STRING \"([0-9.]+)\""
  DEBIAN_SOURCE "${jsoncpp_source_fetched_in}"
  LICENSE_FILES "${jsoncpp_source}/LICENSE")

# The import library by its full path: the project's -static link would pass
# over a .dll.a found by name.
add_library(qmx_openxr_loader INTERFACE)
target_link_libraries(qmx_openxr_loader INTERFACE "${loader_implib}" qmx_khronos)
add_dependencies(qmx_openxr_loader qmx_openxr_loader_build)
