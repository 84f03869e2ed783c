# The framework as an installed package: cmake --install puts it under the
# prefix as
#
#   include/Faxor/faxor/..., include/Faxor/support/...   the headers
#   lib/libfaxor_core.a, lib/libfaxor_win.a                the libraries
#   lib/cmake/Faxor/                                        find_package(Faxor)
#   share/faxor/cmake/                                      the CMake functions, the
#                                                           link launcher, the toolchain file
#   share/faxor/resources/                                  pictures and built-in forms
#   bin/faxor-stream, bin/faxor-symbols                     the host tools (programs of
#                                                           the build machine)
#
# and find_package(Faxor) gives the target Faxor::faxor and the functions of
# cmake/faxor.cmake, which find the host tools of the package.
include(CMakePackageConfigHelpers)

set(faxor_package_dir lib/cmake/Faxor)
set(faxor_share_dir share/faxor)

install(TARGETS faxor faxor_win faxor_core EXPORT FaxorTargets
        ARCHIVE DESTINATION lib)
install(DIRECTORY faxor support DESTINATION include/Faxor FILES_MATCHING PATTERN "*.h")
install(EXPORT FaxorTargets NAMESPACE Faxor:: DESTINATION ${faxor_package_dir})

install(FILES cmake/faxor.cmake cmake/faxor_settings.cmake cmake/faxor_debug_info.cmake
              cmake/toolchain-i686-mingw.cmake
        DESTINATION ${faxor_share_dir}/cmake)
install(PROGRAMS cmake/faxor_link_twice.sh DESTINATION ${faxor_share_dir}/cmake)
install(DIRECTORY resources/pictures resources/forms DESTINATION ${faxor_share_dir}/resources)
install(PROGRAMS ${FAXOR_STREAM_TOOL} ${FAXOR_SYMBOLS_TOOL} DESTINATION bin)

set(FAXOR_CMAKE_DIR ${faxor_share_dir}/cmake)
set(FAXOR_TOOLS_DIR bin)
configure_package_config_file(cmake/FaxorConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/FaxorConfig.cmake
                              INSTALL_DESTINATION ${faxor_package_dir}
                              PATH_VARS FAXOR_CMAKE_DIR FAXOR_TOOLS_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/FaxorConfigVersion.cmake
                                 VERSION ${FAXOR_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/FaxorConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/FaxorConfigVersion.cmake
        DESTINATION ${faxor_package_dir})
