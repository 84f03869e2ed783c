# Settings resources: faxor_settings_resource(TARGET TEXTFILE) compiles the
# text form of a module's settings (see faxor/settings/property_text.h) into
# the binary stream and links it into TARGET (an executable or DLL) as the
# RT_RCDATA resource TFAXOR. FAXOR_STREAM_TOOL names the host tool that
# compiles the text; FAXOR_STREAM_TOOL_TARGET, when set, is the target that
# builds it.
function(faxor_settings_resource target text)
  get_filename_component(text_path ${text} ABSOLUTE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/faxor_settings/${target})
  set(stream ${dir}/settings.bin)
  set(rc ${dir}/settings.rc)
  add_custom_command(
    OUTPUT ${stream}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${FAXOR_STREAM_TOOL} ${text_path} ${stream}
    DEPENDS ${text_path} ${FAXOR_STREAM_TOOL_TARGET}
    COMMENT "Compiling the settings of ${target}"
    VERBATIM)
  file(WRITE ${rc}.in "TFAXOR RCDATA \"${stream}\"\n")
  configure_file(${rc}.in ${rc} COPYONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${stream})
  target_sources(${target} PRIVATE ${stream} ${rc})
endfunction()

# The framework's picture resources (resources/pictures of the framework)
# linked into TARGET.
function(faxor_pictures_resource target)
  get_filename_component(pictures ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../resources/pictures ABSOLUTE)
  set(rc ${pictures}/faxor_pictures.rc)
  # The resource compiler finds the picture files through its include path.
  set_source_files_properties(${rc} PROPERTIES INCLUDE_DIRECTORIES ${pictures})
  target_sources(${target} PRIVATE ${rc})
endfunction()

# A form resource: faxor_form_resource(TARGET FORMNAME TEXTFILE) compiles the
# form's text (the root object is the form, its child objects the items)
# and links it into TARGET as the RT_RCDATA resource "TFAXOR" + FORMNAME
# upper-cased, where the assistants look for it.
function(faxor_form_resource target form text)
  get_filename_component(text_path ${text} ABSOLUTE)
  string(TOUPPER ${form} upper)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/faxor_forms/${target})
  set(stream ${dir}/${form}.bin)
  set(rc ${dir}/${form}.rc)
  add_custom_command(
    OUTPUT ${stream}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${FAXOR_STREAM_TOOL} ${text_path} ${stream}
    DEPENDS ${text_path} ${FAXOR_STREAM_TOOL_TARGET}
    COMMENT "Compiling the form ${form} of ${target}"
    VERBATIM)
  file(WRITE ${rc}.in "TFAXOR${upper} RCDATA \"${stream}\"\n")
  configure_file(${rc}.in ${rc} COPYONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${stream})
  target_sources(${target} PRIVATE ${stream} ${rc})
endfunction()
