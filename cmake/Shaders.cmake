# qmx_compile_shader(<source> <output>)
#
# GLSL to SPIR-V 1.0 with glslc at build time, then checked by spirv-val;
# #include'd files are tracked through glslc's depfile.
find_program(QMX_GLSLC glslc REQUIRED)
find_program(QMX_SPIRV_VAL spirv-val REQUIRED)

function(qmx_compile_shader source output)
  get_filename_component(name "${source}" NAME)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${QMX_GLSLC} --target-env=vulkan1.0 -Werror -MD -MF ${output}.d ${source} -o ${output}
    COMMAND ${QMX_SPIRV_VAL} --target-env vulkan1.0 ${output}
    DEPENDS ${source}
    DEPFILE ${output}.d
    COMMENT "Compiling and checking shader ${name}"
    VERBATIM)
endfunction()

# qmx_add_shader_programs(<target> <header> <source-dir> <out-var>)
#
# Every program that <header> pairs with an id (see
# qmx_resources_from_header), compiled from <source-dir> by the custom target
# <target>; <out-var> receives the id, type, file triples to embed.
function(qmx_add_shader_programs target header source_dir out)
  qmx_resources_from_header(programs ${header} DATA ${CMAKE_CURRENT_BINARY_DIR} .spv)
  set(outputs "")
  foreach(source IN LISTS programs_FILES)
    qmx_compile_shader(${source_dir}/${source} ${CMAKE_CURRENT_BINARY_DIR}/${source}.spv)
    list(APPEND outputs ${CMAKE_CURRENT_BINARY_DIR}/${source}.spv)
  endforeach()
  add_custom_target(${target} DEPENDS ${outputs})
  set(${out} "${programs}" PARENT_SCOPE)
endfunction()
