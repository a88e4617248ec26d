# The Windows package, made with every Windows build: a zip of the program,
# the OpenXR loader it ships with, simxr (the simulated headset) in a folder
# of its own with a .bat that runs the program on it, the recording layer
# and its report tool in another with a .bat that records a run, and a short
# readme. The binaries in the zip are stripped; the build tree keeps their
# symbols.
set(QMX_DESCRIPTION "VR controller tracking tester")

function(qmx_windows_package target)
  set(sources "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package")
  set(made "${CMAKE_BINARY_DIR}/package-sources")
  # What the user opens in Notepad or cmd reads has Windows line ends.
  configure_file("${sources}/README.txt" "${made}/README.txt" @ONLY NEWLINE_STYLE CRLF)
  configure_file("${sources}/try-without-headset.bat" "${made}/try-without-headset.bat" @ONLY NEWLINE_STYLE CRLF)
  configure_file("${sources}/record.bat" "${made}/record.bat" @ONLY NEWLINE_STYLE CRLF)
  configure_file("${sources}/version.rc.in" "${made}/version.rc" @ONLY)
  target_sources(${target} PRIVATE "${made}/version.rc")

  set(stage "${CMAKE_BINARY_DIR}/package")
  set(zip "${CMAKE_BINARY_DIR}/${PROJECT_NAME}-${PROJECT_VERSION}-windows-x86_64.zip")
  set(simxr_json "$<TARGET_FILE_DIR:simxr>/simxr.json")
  set(layer_json "$<TARGET_FILE_DIR:qmx_recorder_layer>/${QMX_RECORDER_LAYER_NAME}.json")
  set(report_tool "${PROJECT_SOURCE_DIR}/recorder/report.py")
  set(binaries $<TARGET_FILE_NAME:${target}> openxr_loader.dll simxr/$<TARGET_FILE_NAME:simxr>
    recorder/$<TARGET_FILE_NAME:qmx_recorder_layer>)
  set(texts README.txt try-without-headset.bat record.bat)
  list(TRANSFORM texts PREPEND "${made}/" OUTPUT_VARIABLE made_texts)
  add_custom_command(OUTPUT "${zip}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${stage}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${stage}/simxr" "${stage}/recorder"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> "${QMX_OPENXR_LOADER_DLL}" ${made_texts} "${stage}"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:simxr> "${simxr_json}" "${stage}/simxr"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:qmx_recorder_layer> "${layer_json}" "${report_tool}"
      "${stage}/recorder"
    COMMAND ${CMAKE_COMMAND} -E chdir "${stage}" ${CMAKE_STRIP} --strip-all ${binaries}
    COMMAND ${CMAKE_COMMAND} -E rm -f "${zip}"
    COMMAND ${CMAKE_COMMAND} -E chdir "${stage}" ${CMAKE_COMMAND} -E tar cf "${zip}" --format=zip
      ${texts} $<TARGET_FILE_NAME:${target}> openxr_loader.dll simxr recorder
    DEPENDS ${target} simxr qmx_recorder_layer "${QMX_OPENXR_LOADER_DLL}" "${simxr_json}" "${layer_json}"
      "${report_tool}" ${made_texts}
    COMMENT "Packing ${zip}"
    VERBATIM)
  add_custom_target(qmx_windows_package ALL DEPENDS "${zip}")
  set(QMX_WINDOWS_PACKAGE "${zip}" CACHE INTERNAL "The Windows package's zip")
endfunction()
