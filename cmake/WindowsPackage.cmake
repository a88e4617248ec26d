# The Windows package, made with every mingw-w64 build: a zip of the program,
# the OpenXR loader it ships with, simxr (the simulated headset) in a folder
# of its own with a .bat that runs the program on it, the recording layer
# and its report tool in another with a .bat that records a run, a short
# readme and the third-party notices, all under one top folder named like the
# zip; beside the zip, its SHA-256 checksum in sha256sum's format. The
# binaries in the zip are stripped; the build tree keeps their symbols.
set(QMX_DESCRIPTION "VR controller tracking tester")

# qmx_version_resource(<target> <file type> <description>): the version
# resource of one of the package's binaries, from the project's one version.
function(qmx_version_resource target file_type description)
  set(QMX_RC_FILE_TYPE ${file_type})
  set(QMX_RC_DESCRIPTION "${description}")
  set(QMX_RC_INTERNAL_NAME ${target})
  set(QMX_RC_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
  file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package/version.rc.in" template)
  string(CONFIGURE "${template}" resource @ONLY)
  set(rc "${CMAKE_BINARY_DIR}/package-sources/${target}-version.rc")
  file(GENERATE OUTPUT "${rc}" CONTENT "${resource}")
  target_sources(${target} PRIVATE "${rc}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package/version.rc.in")
endfunction()

# qmx_bat(<name> <variables the loader ignores when elevated>): a .bat of the
# package, with the start both share.
function(qmx_bat name ignored)
  set(sources "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package")
  set(QMX_BAT_IGNORED "${ignored}")
  file(READ "${sources}/bat-start.bat.in" start)
  string(CONFIGURE "${start}" QMX_BAT_START @ONLY)
  string(STRIP "${QMX_BAT_START}" QMX_BAT_START)
  file(READ "${sources}/${name}" bat)
  string(CONFIGURE "${bat}" bat @ONLY)
  # What cmd reads has Windows line ends.
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/package-sources/${name}" CONTENT "${bat}" NEWLINE_STYLE CRLF)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${sources}/bat-start.bat.in" "${sources}/${name}")
endfunction()

function(qmx_windows_package target)
  set(sources "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package")
  set(made "${CMAKE_BINARY_DIR}/package-sources")
  configure_file("${sources}/README.txt" "${made}/README.txt" @ONLY NEWLINE_STYLE CRLF)
  qmx_bat(try-without-headset.bat XR_RUNTIME_JSON)
  qmx_bat(record.bat "XR_API_LAYER_PATH and XR_RUNTIME_JSON")

  qmx_version_resource(${target} VFT_APP "${QMX_DESCRIPTION}")
  qmx_version_resource(simxr VFT_DLL "simxr, the simulated headset of ${PROJECT_NAME} (an OpenXR runtime)")
  qmx_version_resource(qmx_recorder_layer VFT_DLL "The recording OpenXR API layer of ${PROJECT_NAME}")

  # Each binary's link map says what it is made of, for the notices.
  set(shipped ${target} simxr qmx_recorder_layer)
  foreach(binary ${shipped})
    target_link_options(${binary} PRIVATE -Wl,-Map=%.map)
  endforeach()
  get_property(pieces GLOBAL PROPERTY QMX_THIRD_PARTY)
  list(JOIN pieces ",\n" pieces)
  set(pieces_json "${made}/third-party.json")
  file(GENERATE OUTPUT "${pieces_json}" CONTENT "[\n${pieces}\n]\n")
  set(notices THIRD-PARTY-NOTICES.txt)
  set(notices_script "${sources}/third_party_notices.py")
  set(link_maps
    --binary "quandelmoritex.exe=$<TARGET_FILE:${target}>.map=${CMAKE_BINARY_DIR}"
    --binary "openxr_loader.dll=${QMX_OPENXR_LOADER_DLL}.map=${QMX_OPENXR_LOADER_DIR}"
    --binary "simxr\\simxr.dll=$<TARGET_FILE:simxr>.map=${CMAKE_BINARY_DIR}"
    --binary "recorder\\$<TARGET_FILE_NAME:qmx_recorder_layer>=$<TARGET_FILE:qmx_recorder_layer>.map=${CMAKE_BINARY_DIR}")
  add_custom_command(OUTPUT "${made}/${notices}"
    COMMAND ${QMX_SYSTEM_PYTHON3} "${notices_script}" --pieces "${pieces_json}" --own "${CMAKE_BINARY_DIR}"
      --source "${PROJECT_SOURCE_DIR}"
      --title "Third-party software in ${PROJECT_NAME} ${PROJECT_VERSION} for Windows x86-64" ${link_maps}
      --out "${made}/${notices}"
    DEPENDS ${shipped} "${QMX_OPENXR_LOADER_DLL}" "${pieces_json}" "${notices_script}"
    COMMENT "Writing the third-party notices"
    VERBATIM)

  set(top "${PROJECT_NAME}-${PROJECT_VERSION}-windows-x86_64")
  set(stage "${CMAKE_BINARY_DIR}/package")
  set(folder "${stage}/${top}")
  set(zip "${CMAKE_BINARY_DIR}/${top}.zip")
  set(simxr_json "$<TARGET_FILE_DIR:simxr>/simxr.json")
  set(layer_json "$<TARGET_FILE_DIR:qmx_recorder_layer>/${QMX_RECORDER_LAYER_NAME}.json")
  set(report_tool "${PROJECT_SOURCE_DIR}/recorder/report.py")
  set(binaries $<TARGET_FILE_NAME:${target}> openxr_loader.dll simxr/$<TARGET_FILE_NAME:simxr>
    recorder/$<TARGET_FILE_NAME:qmx_recorder_layer>)
  set(texts README.txt ${notices} try-without-headset.bat record.bat)
  list(TRANSFORM texts PREPEND "${made}/" OUTPUT_VARIABLE made_texts)
  add_custom_command(OUTPUT "${zip}" "${zip}.sha256"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${stage}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}/simxr" "${folder}/recorder"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> "${QMX_OPENXR_LOADER_DLL}" ${made_texts} "${folder}"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:simxr> "${simxr_json}" "${folder}/simxr"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:qmx_recorder_layer> "${layer_json}" "${report_tool}"
      "${folder}/recorder"
    COMMAND ${CMAKE_COMMAND} -E chdir "${folder}" ${CMAKE_STRIP} --strip-all ${binaries}
    COMMAND ${CMAKE_COMMAND} -E rm -f "${zip}"
    COMMAND ${CMAKE_COMMAND} -E chdir "${stage}" ${CMAKE_COMMAND} -E tar cf "${zip}" --format=zip "${top}"
    COMMAND ${CMAKE_COMMAND} -DFILE=${zip} -P "${sources}/checksum.cmake"
    DEPENDS ${shipped} "${QMX_OPENXR_LOADER_DLL}" "${simxr_json}" "${layer_json}" "${report_tool}" ${made_texts}
      "${sources}/checksum.cmake"
    COMMENT "Packing ${zip}"
    VERBATIM)
  add_custom_target(qmx_windows_package ALL DEPENDS "${zip}" "${zip}.sha256")
  set(QMX_WINDOWS_PACKAGE "${zip}" CACHE INTERNAL "The Windows package's zip")
endfunction()
