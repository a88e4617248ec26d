# The software Vulkan driver the tests draw on: lavapipe from the release's
# backports suite, a newer Mesa than the release's own. apt-get fetches
# mesa-vulkan-drivers and whatever newer libraries it needs than the machine
# has, once per build tree, through a private package list and private state
# (never a change to the machine's apt set-up, nothing installed), checked
# against the archive's signed index; they are unpacked into the build tree.
#
# qmx_test_lavapipe() sets, in the caller's scope:
#   QMX_TEST_VULKAN_ICD      the ICD manifest naming the unpacked driver
#   QMX_TEST_VULKAN_DRIVER   the driver library itself
#   QMX_TEST_VULKAN_ENVIRONMENT  VAR=value entries that select it for a test
# The cache variable QMX_TEST_VULKAN_ICD, or the environment variable of that
# name, may name another ICD manifest instead (a machine that cannot reach
# the archive); then the libraries it needs must be on the loader's path.
set(_qmx_test_lavapipe_dir "${CMAKE_CURRENT_LIST_DIR}")

# The packages apt would install to bring mesa-vulkan-drivers in from the
# backports suite onto this machine, as name=version (the driver itself even
# when the machine has that version already).
function(_qmx_backports_plan root apt_options release result)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
    apt-get ${apt_options} -s --reinstall --no-install-recommends install mesa-vulkan-drivers/${release}-backports
    OUTPUT_VARIABLE plan ERROR_VARIABLE errors RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "apt finds no way to lavapipe from ${release}-backports: ${errors}; ${hint}")
  endif()
  string(REGEX MATCHALL "\nInst [^ \n]+ (\\[[^]\n]*\\] )?\\([^ \n]+" lines "\n${plan}")
  set(requests "")
  foreach(line ${lines})
    string(REGEX REPLACE "^\nInst ([^ ]+) (\\[[^]]*\\] )?\\((.+)$" "\\1=\\3" request "${line}")
    list(APPEND requests "${request}")
  endforeach()
  if(NOT requests MATCHES "(^|;)mesa-vulkan-drivers=")
    message(FATAL_ERROR "apt plans no mesa-vulkan-drivers from ${release}-backports:\n${plan}\n${hint}")
  endif()
  set(${result} "${requests}" PARENT_SCOPE)
endfunction()

function(_qmx_backports_unpack root apt_options requests)
  set(debs "${root}/debs")
  file(REMOVE_RECURSE "${debs}" "${root}/unpacking")
  file(MAKE_DIRECTORY "${debs}" "${root}/unpacking")
  string(REPLACE ";" " " named "${requests}")
  message(STATUS "Fetching ${named}")
  execute_process(COMMAND apt-get ${apt_options} -qq download ${requests}
    WORKING_DIRECTORY "${debs}" RESULT_VARIABLE failed ERROR_VARIABLE errors OUTPUT_QUIET)
  if(failed)
    message(FATAL_ERROR "Could not fetch ${requests} (${errors}); ${hint}")
  endif()
  file(GLOB packages "${debs}/*.deb")
  foreach(package ${packages})
    execute_process(COMMAND dpkg-deb -x "${package}" "${root}/unpacking" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "Could not unpack ${package}; ${hint}")
    endif()
  endforeach()
  # Renamed only when whole, so that an interrupted unpack is never taken
  # for a complete tree.
  file(RENAME "${root}/unpacking" "${root}/unpacked")
endfunction()

function(qmx_test_lavapipe)
  set(QMX_TEST_VULKAN_ICD "$ENV{QMX_TEST_VULKAN_ICD}" CACHE FILEPATH
    "A Vulkan ICD manifest for the tests, instead of lavapipe fetched from backports")
  set(icd "${QMX_TEST_VULKAN_ICD}")
  set(libraries "")
  if(NOT icd)
    set(root "${CMAKE_BINARY_DIR}/debian-backports")
    set(hint "set QMX_TEST_VULKAN_ICD to the ICD manifest of another Vulkan driver for the tests")
    file(READ /etc/os-release os_release)
    string(REGEX MATCH "\nVERSION_CODENAME=\"?([a-z]+)" _ "\n${os_release}")
    set(release "${CMAKE_MATCH_1}")
    if(NOT release)
      message(FATAL_ERROR "No Debian release named in /etc/os-release; ${hint}")
    endif()
    if(NOT EXISTS "${root}/unpacked")
      message(STATUS "Reading Debian's ${release}-backports package index for lavapipe")
      file(MAKE_DIRECTORY "${root}/lists/partial" "${root}/cache/archives/partial")
      execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
        bash "${_qmx_test_lavapipe_dir}/debian_source_list.sh" deb backports
        OUTPUT_FILE "${root}/sources.list" RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "No Debian package source configured on this machine; ${hint}")
      endif()
      # The machine's own package state is read (never written), so that apt
      # plans only what the installed libraries lack.
      set(apt_options
        -o "Dir::Etc::SourceList=${root}/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
        -o "Dir::State::Lists=${root}/lists" -o "Dir::Cache=${root}/cache"
        -o "Dir::Etc::Preferences=/dev/null" -o "Dir::Etc::PreferencesParts=/dev/null"
        -o "APT::Sandbox::User=root")
      execute_process(COMMAND apt-get ${apt_options} -qq update RESULT_VARIABLE failed OUTPUT_QUIET)
      if(failed)
        message(FATAL_ERROR "Could not read Debian's package index; ${hint}")
      endif()
      _qmx_backports_plan("${root}" "${apt_options}" "${release}" requests)
      _qmx_backports_unpack("${root}" "${apt_options}" "${requests}")
    endif()
    file(GLOB_RECURSE driver "${root}/unpacked/usr/lib/*/libvulkan_lvp.so")
    file(GLOB_RECURSE shipped "${root}/unpacked/usr/share/vulkan/icd.d/lvp_icd*.json")
    if(NOT driver OR NOT shipped)
      message(FATAL_ERROR "The unpacked mesa-vulkan-drivers in ${root}/unpacked has no lavapipe; ${hint}")
    endif()
    list(GET shipped 0 shipped)
    file(READ "${shipped}" manifest)
    string(REGEX MATCH "\"api_version\" *: *\"([0-9.]+)\"" _ "${manifest}")
    # The loader takes the library's path from the manifest; the libraries
    # it needs that the machine has too old come from beside it.
    set(icd "${root}/lvp_icd.json")
    file(WRITE "${icd}" "{\n    \"file_format_version\": \"1.0.0\",\n    \"ICD\": {\n"
      "        \"library_path\": \"${driver}\",\n        \"api_version\": \"${CMAKE_MATCH_1}\"\n    }\n}\n")
    get_filename_component(libraries "${driver}" DIRECTORY)
  endif()
  file(READ "${icd}" manifest)
  string(REGEX MATCH "\"library_path\" *: *\"([^\"]+)\"" _ "${manifest}")
  set(QMX_TEST_VULKAN_ICD "${icd}" PARENT_SCOPE)
  set(QMX_TEST_VULKAN_DRIVER "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(environment "VK_ICD_FILENAMES=${icd}")
  if(libraries)
    list(APPEND environment "LD_LIBRARY_PATH=${libraries}")
  endif()
  set(QMX_TEST_VULKAN_ENVIRONMENT "${environment}" PARENT_SCOPE)
  message(STATUS "Tests draw on the Vulkan driver of ${icd}")
endfunction()
