# Debug information for the framework: faxor_debug_info(TARGET) makes an
# executable or DLL carry its own symbol tables as the resource ZEL/FAXOR,
# built from its DWARF by the host tool faxor-symbols (FAXOR_SYMBOLS_TOOL;
# FAXOR_SYMBOLS_TOOL_TARGET, when set, builds it).
#
# The target's own objects are linked twice by the target's own link
# command (faxor_link_twice.sh as its linker launcher), so any target works
# whatever its compile and link properties, .def files or resources: a
# first link without the tables (its output in faxor_debug_info/TARGET/,
# same file name) from which the tables are read, and the real one with the
# tables' resource added last. The build fails when any section before the
# resources differs between the two links (code addresses must not move),
# and the final image gets its PE checksum. Options: MAP and ZEL also write
# TARGET's .map text and .zel file beside the output.
#
# The image is then shipped without its DWARF and COFF symbols: the debug
# information goes to OUTPUT.debug beside the output, which names it
# (.gnu_debuglink; KEEP_SYMBOLS leaves the COFF symbols in the image as
# well, for wine's debugger, which names addresses by them alone), and
# the stripped image gets its checksum last, so that the checksum check at
# start-up reads the file as shipped. KEEP_DWARF (or the cache variable
# FAXOR_KEEP_DWARF for every target) leaves the DWARF in the image.
set(FAXOR_LINK_TWICE ${CMAKE_CURRENT_LIST_DIR}/faxor_link_twice.sh CACHE INTERNAL "The link launcher of faxor_debug_info")
option(FAXOR_KEEP_DWARF "Keep the DWARF in the images of faxor_debug_info targets (no OUTPUT.debug)" OFF)

function(faxor_debug_info target)
  cmake_parse_arguments(arg "MAP;ZEL;KEEP_DWARF;KEEP_SYMBOLS" "" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "faxor_debug_info: ${target} is neither an executable nor a DLL")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/faxor_debug_info/${target})
  set(options "")
  if(arg_MAP)
    list(APPEND options --map)
  endif()
  if(arg_ZEL)
    list(APPEND options --zel)
  endif()
  if(NOT arg_KEEP_DWARF AND NOT FAXOR_KEEP_DWARF)
    if(NOT CMAKE_OBJCOPY)
      message(FATAL_ERROR "faxor_debug_info: no objcopy (CMAKE_OBJCOPY) to move ${target}'s DWARF into a "
                          "file of its own; give KEEP_DWARF or set FAXOR_KEEP_DWARF to keep it in the image")
    endif()
    list(APPEND options --split ${CMAKE_OBJCOPY})
    if(arg_KEEP_SYMBOLS)
      list(APPEND options --keep-symbols)
    endif()
    set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES $<TARGET_FILE:${target}>.debug)
  endif()
  set(launcher ${FAXOR_LINK_TWICE} ${FAXOR_SYMBOLS_TOOL} ${CMAKE_RC_COMPILER} ${dir} ${options} --)
  set_target_properties(${target} PROPERTIES C_LINKER_LAUNCHER "${launcher}" CXX_LINKER_LAUNCHER "${launcher}")
  # Linked again when the tool or the launcher changes.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${FAXOR_SYMBOLS_TOOL} ${FAXOR_LINK_TWICE})
  if(FAXOR_SYMBOLS_TOOL_TARGET)
    add_dependencies(${target} ${FAXOR_SYMBOLS_TOOL_TARGET})
  endif()
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${dir})
endfunction()
