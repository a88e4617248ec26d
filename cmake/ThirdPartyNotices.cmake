# What others' software the Windows package's binaries are made of, for its
# third-party notices. Each piece is declared where the build takes it from,
# with the facts its notice needs; cmake/package/third_party_notices.py then
# reads each shipped binary's link map, gives every input of the link to one
# of them (or to the project's own code), and fails on an input that is
# neither, so that nothing is bundled without its notice. An input goes to
# the piece with the longest of the PATHS it lies in (a file of a system
# folder must also come from that piece's Debian source package); the
# project's own code is what the build tree compiles from the project's
# sources. A header-only library shows in the project's own objects by the
# code sections named after it (SECTIONS).
#
# qmx_third_party(<id> NAME <name> LICENSE <SPDX expression>
#   [PATHS <path>...]            its link inputs: archives (each member) and
#                                folders of objects, by their paths
#   [SECTIONS <regex>...]        for a header-only library: the code sections
#                                its templates and inline functions put into
#                                the project's own objects
#   [VERSION_FROM <file> <regex>]  the version in the source itself, the
#                                regex's groups joined by dots
#   [DEBIAN_SOURCE <dir>]        where its Debian source package was fetched:
#                                the .dsc's version is named too, when there
#   [PACKAGE_OF <file>]          an installed file: the version of its Debian
#                                package, and that package's copyright file
#   [LICENSE_FILES <file>...]    licence texts, whole
#   [NOTICE_FROM <dir>]          an Apache-2.0 source's root, whose NOTICE
#                                file (if any) travels with it
#   [COPYRIGHT_FILES <glob>...]  with PACKAGE_OF: the stanzas of its
#                                machine-readable copyright file for these
#                                files (!<glob> leaves some out)
#   [COPYRIGHT_EXCERPTS <first line regex> <last line regex>...]
#                                with PACKAGE_OF: passages of that file
#   [NOTE <text>])
# Arguments may hold generator expressions.
function(_qmx_json_string result text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${result} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(qmx_third_party id)
  set(single NAME LICENSE DEBIAN_SOURCE PACKAGE_OF NOTICE_FROM NOTE)
  set(lists PATHS SECTIONS VERSION_FROM LICENSE_FILES COPYRIGHT_FILES COPYRIGHT_EXCERPTS)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "${single}" "${lists}")
  if(NOT arg_NAME OR NOT arg_LICENSE OR NOT (arg_PATHS OR arg_SECTIONS))
    message(FATAL_ERROR "qmx_third_party(${id}): NAME, LICENSE and PATHS or SECTIONS are needed")
  endif()
  if(NOT arg_VERSION_FROM AND NOT arg_PACKAGE_OF)
    message(FATAL_ERROR "qmx_third_party(${id}): its version comes from VERSION_FROM or PACKAGE_OF")
  endif()
  if(NOT arg_LICENSE_FILES AND NOT arg_COPYRIGHT_FILES AND NOT arg_COPYRIGHT_EXCERPTS)
    message(FATAL_ERROR "qmx_third_party(${id}): its licence text comes from LICENSE_FILES or the package's copyright")
  endif()
  # One JSON object per piece; lists become arrays of strings.
  set(fields "\"id\": \"${id}\"")
  foreach(key IN LISTS single lists)
    string(TOLOWER "${key}" name)
    if(key IN_LIST single)
      if(DEFINED arg_${key})
        _qmx_json_string(value "${arg_${key}}")
        string(APPEND fields ", \"${name}\": ${value}")
      endif()
      continue()
    endif()
    set(values "")
    foreach(item IN LISTS arg_${key})
      _qmx_json_string(value "${item}")
      list(APPEND values "${value}")
    endforeach()
    list(JOIN values ", " values)
    string(APPEND fields ", \"${name}\": [${values}]")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QMX_THIRD_PARTY "{${fields}}")
endfunction()

# The compiler's and the C runtime's own code, which every mingw-w64 binary
# carries.
if(MINGW)
  set(mingw_lib "/usr/x86_64-w64-mingw32/lib")
  # Its start-up code, import libraries and C library additions; the
  # profiling start-up (-pg) is never linked.
  qmx_third_party(mingw_w64_runtime NAME "mingw-w64 runtime" LICENSE "ZPL-2.1 and others (below)"
    PATHS "${mingw_lib}"
    PACKAGE_OF "${mingw_lib}/libmingwex.a"
    COPYRIGHT_FILES "*" "mingw-w64-crt/*" "!mingw-w64-crt/profile/*")
  qmx_third_party(winpthreads NAME "winpthreads (mingw-w64's POSIX threads)" LICENSE "MIT and BSD-3-Clause"
    PATHS "${mingw_lib}/libpthread.a" "${mingw_lib}/libwinpthread.a"
    PACKAGE_OF "${mingw_lib}/libwinpthread.a"
    COPYRIGHT_FILES "mingw-w64-libraries/winpthreads/*" "!mingw-w64-libraries/winpthreads/tests_pthread/*")
  # The exception lets a program be conveyed under terms of its own; its
  # text is the notice.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a OUTPUT_VARIABLE libstdcxx
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(gcc_lib "${libstdcxx}" DIRECTORY)
  qmx_third_party(gcc_runtime NAME "GCC runtime libraries (libgcc, libstdc++)"
    LICENSE "GPL-3.0-or-later WITH GCC-exception-3.1"
    PATHS "${gcc_lib}"
    PACKAGE_OF "${libstdcxx}"
    COPYRIGHT_EXCERPTS "^The following runtime libraries are licensed" "^ - libstdc\\+\\+-v3$"
      "^GCC RUNTIME LIBRARY EXCEPTION$" "^requirements of the license of GCC\\.$")
endif()
