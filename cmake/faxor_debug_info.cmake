# Debug information for the framework: faxor_debug_info(TARGET) makes an
# executable or DLL carry its own symbol tables as the resource ZEL/FAXOR,
# built from its DWARF by the host tool faxor-symbols (FAXOR_SYMBOLS_TOOL;
# FAXOR_SYMBOLS_TOOL_TARGET, when set, builds it).
#
# The target's objects are linked twice: a first link without the tables
# (TARGET_faxor_stage, in a folder of its own, same output name) from which
# the tables are read, and the target itself with the tables' resource
# object added last. The build fails when any section before the resources
# differs between the two links (code addresses must not move), and the
# final image gets its PE checksum. Call it after the target's link
# libraries are set. Options: MAP and ZEL also write TARGET's .map text and
# .zel file beside the output.
function(faxor_debug_info target)
  cmake_parse_arguments(arg "MAP;ZEL" "" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/faxor_debug_info/${target})
  set(stage ${target}_faxor_stage)
  # The target's own sources are compiled once, into an object library that
  # both links use.
  set(objects ${target}_faxor_objects)
  get_target_property(sources ${target} SOURCES)
  add_library(${objects} OBJECT ${sources})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${objects} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  get_target_property(libraries ${target} LINK_LIBRARIES)
  if(libraries)
    target_link_libraries(${objects} PRIVATE ${libraries})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES $<TARGET_OBJECTS:${objects}>)
  if(type STREQUAL "EXECUTABLE")
    add_executable(${stage} $<TARGET_OBJECTS:${objects}>)
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    add_library(${stage} SHARED $<TARGET_OBJECTS:${objects}>)
  else()
    message(FATAL_ERROR "faxor_debug_info: ${target} is neither an executable nor a DLL")
  endif()
  foreach(property LINK_LIBRARIES LINK_OPTIONS LINK_DIRECTORIES WIN32_EXECUTABLE PREFIX SUFFIX)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${stage} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  # The same file name as the final module (a DLL records its own name).
  set_target_properties(${stage} PROPERTIES
    OUTPUT_NAME ${output_name} LINKER_LANGUAGE CXX
    RUNTIME_OUTPUT_DIRECTORY ${dir} LIBRARY_OUTPUT_DIRECTORY ${dir} ARCHIVE_OUTPUT_DIRECTORY ${dir})

  set(container ${dir}/symbols.bin)
  set(rc ${dir}/symbols.rc)
  set(object ${dir}/symbols.res.o)
  set(extra "")
  if(arg_MAP)
    list(APPEND extra --map $<TARGET_FILE_DIR:${target}>/${output_name}.map)
  endif()
  if(arg_ZEL)
    list(APPEND extra --zel $<TARGET_FILE_DIR:${target}>/${output_name}.zel)
  endif()
  file(WRITE ${rc} "FAXOR ZEL \"${container}\"\n")
  add_custom_command(
    OUTPUT ${container} ${object}
    COMMAND ${FAXOR_SYMBOLS_TOOL} $<TARGET_FILE:${stage}> -o ${container} ${extra}
    COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${rc} -o ${object}
    DEPENDS ${stage} ${FAXOR_SYMBOLS_TOOL_TARGET} ${FAXOR_SYMBOLS_TOOL} ${rc}
    COMMENT "Symbol tables of ${target}"
    VERBATIM)
  add_custom_target(${target}_faxor_symbols DEPENDS ${object})
  add_dependencies(${target} ${target}_faxor_symbols)
  target_link_libraries(${target} PRIVATE ${object})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${object})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${FAXOR_SYMBOLS_TOOL} --finish $<TARGET_FILE:${stage}> $<TARGET_FILE:${target}>
    COMMENT "Checking the two links of ${target}"
    VERBATIM)
endfunction()
