# The Khronos headers (OpenXR, Vulkan, volk) for the project's own code, and
# volk itself: the program loads the Vulkan loader at run time instead of
# linking it, so a machine without Vulkan still starts.
#
# The headers are portable, but the cross compiler must not see the rest of
# the host's /usr/include: for Windows they get a directory of their own.
add_library(qmx_khronos INTERFACE)
if(MSVC)
  # vcpkg's ports (vcpkg.json) in place of Debian's headers.
  find_package(VulkanHeaders CONFIG REQUIRED)
  find_package(volk CONFIG REQUIRED)
  find_package(OpenXR CONFIG REQUIRED)
  target_link_libraries(qmx_khronos INTERFACE Vulkan::Headers OpenXR::headers)
  add_library(qmx_volk INTERFACE)
  target_link_libraries(qmx_volk INTERFACE volk::volk qmx_khronos)
  return()
elseif(WIN32)
  set(qmx_khronos_include ${CMAKE_BINARY_DIR}/khronos-include)
  file(MAKE_DIRECTORY ${qmx_khronos_include})
  foreach(entry openxr vulkan vk_video volk.h)
    if(NOT EXISTS ${qmx_khronos_include}/${entry})
      file(CREATE_LINK /usr/include/${entry} ${qmx_khronos_include}/${entry} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(qmx_khronos SYSTEM INTERFACE ${qmx_khronos_include})
endif()

add_library(qmx_volk STATIC /usr/include/volk.c)
target_link_libraries(qmx_volk PUBLIC qmx_khronos ${CMAKE_DL_LIBS})
# Third-party code: the project's warning flags are not applied to it.
set_source_files_properties(/usr/include/volk.c PROPERTIES COMPILE_OPTIONS "-w")
qmx_third_party(volk NAME "volk" LICENSE "MIT"
  PATHS $<TARGET_FILE:qmx_volk>
  PACKAGE_OF /usr/include/volk.c
  COPYRIGHT_FILES "*")
