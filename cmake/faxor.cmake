# The framework as programs embed it.
#
#   target_link_libraries(myapp PRIVATE faxor)      the framework and its link options
#   faxor_embed(myapp settings.txt)                 the same plus the settings resource
#                                                   and the framework's pictures
#
# The link options are part of the target, so every program that links it
# gets them: the start-up object is always linked (it runs before the
# program's own static initialisers), and C++ throws and the release of
# exception objects pass the framework's wrappers (the throw site of an
# exception that nobody catches is kept for its report).
add_library(faxor INTERFACE)
target_link_libraries(faxor INTERFACE vontrell_win)
target_link_options(faxor INTERFACE
  -Wl,--undefined=_FaxorStartupLink
  -Wl,--wrap=__cxa_throw
  -Wl,--wrap=__cxa_free_exception)

function(faxor_embed target settings)
  target_link_libraries(${target} PRIVATE faxor)
  faxor_settings_resource(${target} ${settings})
  faxor_pictures_resource(${target})
endfunction()
