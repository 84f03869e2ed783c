# The CMake functions of the framework, for programs that embed it. A
# project gets them with the framework, through add_subdirectory of its
# checkout or find_package(Faxor):
#
#   faxor_embed(myapp settings.txt)       links the framework (Faxor::faxor)
#                                         and adds the settings resource, the
#                                         framework's pictures and the
#                                         built-in assistant forms
#   faxor_debug_info(myapp)               the program's own symbol tables
#   faxor_settings_resource(mylib settings.txt)
#   faxor_form_resource(myapp FormName form.txt)
#   faxor_pictures_resource(myapp)
#   faxor_builtin_forms_resource(myapp)
#
# The target Faxor::faxor carries only what the program's final link needs:
# the static runtime, the framework's link options (its start-up object
# always linked; C++ throws, the release of exception objects and the end of
# catch blocks through the framework's wrappers) and the system libraries.
# Nothing of it reaches the compile lines of the program's own sources.
include(${CMAKE_CURRENT_LIST_DIR}/faxor_settings.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/faxor_debug_info.cmake)

# The built-in assistant forms (contact, error details, screenshot) as form
# resources of TARGET.
function(faxor_builtin_forms_resource target)
  set(forms ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../resources/forms)
  faxor_form_resource(${target} ContactForm ${forms}/contact_form.txt)
  faxor_form_resource(${target} DetailsForm ${forms}/details_form.txt)
  faxor_form_resource(${target} ScrShotForm ${forms}/scrshot_form.txt)
endfunction()

function(faxor_embed target settings)
  target_link_libraries(${target} PRIVATE Faxor::faxor)
  faxor_settings_resource(${target} ${settings})
  faxor_pictures_resource(${target})
  faxor_builtin_forms_resource(${target})
endfunction()
