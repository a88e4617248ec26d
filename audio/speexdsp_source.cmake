# speexdsp compiled here from Debian's own source package: for the Windows
# cross build (Debian ships no mingw build of it) and for the fuzz build
# (whose harnesses need it under the same sanitizers as the code calling it).
# The source is fetched once per build tree with apt-get (a private package
# list, no change to the machine's apt set-up). QMX_SPEEXDSP_SOURCE names an
# unpacked source tree instead, for machines without the archive.
set(QMX_SPEEXDSP_SOURCE "" CACHE PATH "An unpacked speexdsp source tree for the Windows and fuzz builds")

set(speexdsp_source "${QMX_SPEEXDSP_SOURCE}")
if(NOT speexdsp_source)
  set(fetch_dir "${CMAKE_BINARY_DIR}/speexdsp-debian")
  file(GLOB speexdsp_source "${fetch_dir}/speexdsp-*")
  if(NOT speexdsp_source)
    message(STATUS "Fetching Debian's speexdsp source package")
    file(MAKE_DIRECTORY "${fetch_dir}/lists/partial")
    # The source entries mirror the machine's own Debian package sources, so
    # the archive is whichever this machine already uses.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
      bash "${CMAKE_CURRENT_LIST_DIR}/debian_source_list.sh"
      OUTPUT_FILE "${fetch_dir}/sources.list" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "No Debian package source configured on this machine; set QMX_SPEEXDSP_SOURCE to an unpacked speexdsp copy")
    endif()
    set(apt_options
      -o "Dir::Etc::SourceList=${fetch_dir}/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
      -o "Dir::State::Lists=${fetch_dir}/lists" -o "APT::Sandbox::User=root")
    execute_process(COMMAND apt-get ${apt_options} -qq update
      RESULT_VARIABLE result OUTPUT_QUIET)
    if(result EQUAL 0)
      execute_process(COMMAND apt-get ${apt_options} -qq source --download-only speexdsp
        WORKING_DIRECTORY "${fetch_dir}" RESULT_VARIABLE result OUTPUT_QUIET)
    endif()
    # apt-get has checked the files against the archive's signed index.
    file(GLOB orig "${fetch_dir}/speexdsp_*.orig.tar.gz" "${fetch_dir}/speexdsp_*.orig.tar.xz")
    if(orig)
      list(GET orig 0 orig)
    endif()
    if(NOT result EQUAL 0 OR NOT orig OR NOT EXISTS "${orig}")
      message(FATAL_ERROR "Could not fetch Debian's speexdsp source; set QMX_SPEEXDSP_SOURCE to an unpacked copy")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${orig}" WORKING_DIRECTORY "${fetch_dir}")
    file(GLOB speexdsp_source "${fetch_dir}/speexdsp-*")
  endif()
endif()
if(NOT EXISTS "${speexdsp_source}/libspeexdsp/resample.c")
  message(FATAL_ERROR "No speexdsp resampler source in ${speexdsp_source}")
endif()

# The one header configure would have made.
set(speexdsp_generated "${CMAKE_CURRENT_BINARY_DIR}/speexdsp-include")
file(WRITE "${speexdsp_generated}/speex/speexdsp_config_types.h"
"#ifndef __SPEEX_TYPES_H__
#define __SPEEX_TYPES_H__
#include <stdint.h>
typedef int16_t spx_int16_t;
typedef uint16_t spx_uint16_t;
typedef int32_t spx_int32_t;
typedef uint32_t spx_uint32_t;
#endif
")
add_library(qmx_speexdsp STATIC "${speexdsp_source}/libspeexdsp/resample.c")
target_compile_definitions(qmx_speexdsp PRIVATE FLOATING_POINT USE_SSE USE_SSE2 EXPORT=)
# speexdsp_types.h includes the generated header by its bare name on POSIX.
target_include_directories(qmx_speexdsp SYSTEM PUBLIC "${speexdsp_source}/include" "${speexdsp_generated}"
  "${speexdsp_generated}/speex")
target_include_directories(qmx_speexdsp PRIVATE "${speexdsp_source}/libspeexdsp")
target_compile_options(qmx_speexdsp PRIVATE -w ${QMX_FUZZ_FLAGS})
