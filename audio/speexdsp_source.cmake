# speexdsp compiled here from Debian's own source package (see
# DebianSource.cmake; QMX_SPEEXDSP_SOURCE names an unpacked copy instead):
# for the Windows cross build, since Debian ships no mingw build of it, and
# for the fuzz build, whose harnesses need it under the same sanitizers as
# the code that calls it.
include(DebianSource)
qmx_debian_source(speexdsp QMX_SPEEXDSP_SOURCE speexdsp_source)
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
qmx_third_party(speexdsp NAME "speexdsp (its resampler)" LICENSE "BSD-3-Clause"
  PATHS $<TARGET_FILE:qmx_speexdsp>
  VERSION_FROM "${speexdsp_source}/configure.ac" "AC_INIT\\(\\[speexdsp\\],\\[([0-9]+)\\.([0-9]+)\\.([0-9]+)\\]"
  DEBIAN_SOURCE "${speexdsp_source_fetched_in}"
  LICENSE_FILES "${speexdsp_source}/COPYING")
