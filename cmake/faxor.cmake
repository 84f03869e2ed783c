# The framework as programs embed it.
#
#   target_link_libraries(myapp PRIVATE faxor)      the framework and its link options
#   faxor_embed(myapp settings.txt)                 the same plus the settings resource,
#                                                   the framework's pictures and the
#                                                   built-in assistant forms
#
# The link options are part of the target, so every program that links it
# gets them: the start-up object is always linked (it runs before the
# program's own static initialisers); C++ throws, the release of exception
# objects and the end of catch blocks pass the framework's wrappers (the
# library's own link options).
add_library(faxor INTERFACE)
target_link_libraries(faxor INTERFACE vontrell_win)
target_link_options(faxor INTERFACE -Wl,--undefined=_FaxorStartupLink)

# The built-in assistant forms (contact, error details, screenshot) as form
# resources of TARGET.
function(faxor_builtin_forms_resource target)
  faxor_form_resource(${target} ContactForm ${CMAKE_SOURCE_DIR}/resources/forms/contact_form.txt)
  faxor_form_resource(${target} DetailsForm ${CMAKE_SOURCE_DIR}/resources/forms/details_form.txt)
  faxor_form_resource(${target} ScrShotForm ${CMAKE_SOURCE_DIR}/resources/forms/scrshot_form.txt)
endfunction()

function(faxor_embed target settings)
  target_link_libraries(${target} PRIVATE faxor)
  faxor_settings_resource(${target} ${settings})
  faxor_pictures_resource(${target})
  faxor_builtin_forms_resource(${target})
endfunction()
