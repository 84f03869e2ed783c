# Cross toolchain for the 32-bit Windows target: Debian's i686 mingw-w64
# compilers in the posix thread model (std::thread and std::mutex need it;
# GCC 12's win32 model has neither). Programs that embed Faxor are configured
# with it as this tree is:
#
#   cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=<this file> -DCMAKE_BUILD_TYPE=RelWithDebInfo
#
# Libraries, headers and packages are searched inside the mingw tree only;
# an installed Faxor elsewhere is named with -DFaxor_DIR=<prefix>/lib/cmake/Faxor.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
