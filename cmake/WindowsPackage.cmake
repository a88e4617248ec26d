# The Windows package: a zip of the program, the OpenXR loader it ships with
# and a short readme, made with every Windows build.
function(qmx_windows_package target)
  set(stage "${CMAKE_BINARY_DIR}/package")
  set(zip "${CMAKE_BINARY_DIR}/quandelmoritex-${PROJECT_VERSION}-windows-x86_64.zip")
  set(readme "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package/README.txt")
  add_custom_command(OUTPUT "${zip}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${stage}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${stage}"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> "${QMX_OPENXR_LOADER_DLL}" "${readme}" "${stage}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${zip}"
    COMMAND ${CMAKE_COMMAND} -E chdir "${stage}" ${CMAKE_COMMAND} -E tar cf "${zip}" --format=zip
      $<TARGET_FILE_NAME:${target}> openxr_loader.dll README.txt
    DEPENDS ${target} "${QMX_OPENXR_LOADER_DLL}" "${readme}"
    COMMENT "Packing ${zip}"
    VERBATIM)
  add_custom_target(qmx_windows_package ALL DEPENDS "${zip}")
endfunction()
