# Debian's own source packages, for the parts of the Windows build that Debian
# ships no mingw build of. apt-get fetches them once per build tree through a
# private package list that mirrors the machine's configured Debian sources
# (never a change to the machine's apt set-up), and checks them against the
# archive's signed index.
#
# qmx_debian_source(<package> <override> <result>) sets <result> to the
# unpacked upstream tree of <package>, and <result>_fetched_in to the folder
# that holds the source package's .dsc. The cache variable <override>, or the
# environment variable of that name, may name an unpacked copy instead, for
# machines that cannot reach the archive (<result>_fetched_in is then empty).
macro(_qmx_debian_source_index)
  message(STATUS "Reading Debian's source package index")
  file(MAKE_DIRECTORY "${root}/lists/partial")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
    bash "${_qmx_debian_source_dir}/debian_source_list.sh"
    OUTPUT_FILE "${root}/sources.list" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "No Debian package source configured on this machine; ${hint}")
  endif()
  execute_process(COMMAND apt-get ${apt_options} -qq update RESULT_VARIABLE failed OUTPUT_QUIET)
  if(failed)
    message(FATAL_ERROR "Could not read Debian's source package index; ${hint}")
  endif()
  file(TOUCH "${root}/lists/updated")
endmacro()

# Sets fetched, orig (the upstream tarball) and apt_errors.
macro(_qmx_debian_source_fetch request)
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND apt-get ${apt_options} -qq source --download-only ${request}
    WORKING_DIRECTORY "${dir}" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE apt_errors)
  file(GLOB orig "${dir}/${package}_*.orig.tar.*")
  list(FILTER orig EXCLUDE REGEX "[.]asc$")
  list(LENGTH orig origs)
  set(fetched FALSE)
  if(NOT failed AND origs EQUAL 1)
    set(fetched TRUE)
  endif()
endmacro()

set(_qmx_debian_source_dir "${CMAKE_CURRENT_LIST_DIR}")
function(qmx_debian_source package override result)
  set(${override} "" CACHE PATH "An unpacked ${package} source tree, instead of Debian's fetched one")
  set(copy "${${override}}")
  if(NOT copy)
    set(copy "$ENV{${override}}")
  endif()
  if(copy)
    set(${result} "${copy}" PARENT_SCOPE)
    set(${result}_fetched_in "" PARENT_SCOPE)
    return()
  endif()

  set(root "${CMAKE_BINARY_DIR}/debian-source")
  set(dir "${root}/${package}")
  set(${result}_fetched_in "${dir}" PARENT_SCOPE)
  file(GLOB unpacked LIST_DIRECTORIES true "${dir}/unpacked/*")
  if(unpacked)
    set(${result} "${unpacked}" PARENT_SCOPE)
    return()
  endif()

  set(hint "set ${override} to an unpacked ${package} source tree")
  set(apt_options
    -o "Dir::Etc::SourceList=${root}/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=${root}/lists" -o "APT::Sandbox::User=root")
  # The index is read once per build tree, and again when it has gone stale
  # (the archive replaced a package version since). A version the index
  # names may still be missing from a mirror: then the other versions it
  # names are tried, newest first. Only the upstream tarball is used, the
  # same for all of them.
  if(NOT EXISTS "${root}/lists/updated")
    _qmx_debian_source_index()
  endif()
  message(STATUS "Fetching Debian's ${package} source package")
  _qmx_debian_source_fetch(${package})
  if(NOT fetched)
    _qmx_debian_source_index()
    execute_process(COMMAND apt-cache ${apt_options} showsrc ${package} OUTPUT_VARIABLE records ERROR_QUIET)
    string(REGEX MATCHALL "\nVersion: [^\n]+" versions "\n${records}")
    list(TRANSFORM versions REPLACE "\nVersion: " "")
    list(SORT versions COMPARE NATURAL ORDER DESCENDING)
    foreach(version "" ${versions})
      if(version)
        _qmx_debian_source_fetch(${package}=${version})
      else()
        _qmx_debian_source_fetch(${package})
      endif()
      if(fetched)
        break()
      endif()
    endforeach()
  endif()
  if(NOT fetched)
    message(FATAL_ERROR "Could not fetch Debian's ${package} source (${apt_errors}); ${hint}")
  endif()
  # Unpacked beside its final place first, so that an interrupted unpack is
  # never taken for a whole tree.
  file(MAKE_DIRECTORY "${dir}/unpacking")
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${orig}" WORKING_DIRECTORY "${dir}/unpacking"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Could not unpack ${orig}; ${hint}")
  endif()
  file(RENAME "${dir}/unpacking" "${dir}/unpacked")
  file(GLOB unpacked LIST_DIRECTORIES true "${dir}/unpacked/*")
  set(${result} "${unpacked}" PARENT_SCOPE)
endfunction()
