# The synthetic x86 corpus (tools/x86-corpus) assembled with the mingw
# assembler into raw code bytes: X86_SYNTHETIC_CORPUS names the file and the
# target x86_synthetic_corpus makes it.
set(X86_SYNTHETIC_CORPUS ${CMAKE_BINARY_DIR}/x86_synthetic.bin)
if(NOT TARGET x86_synthetic_corpus)
  add_custom_command(
    OUTPUT ${X86_SYNTHETIC_CORPUS}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/x86-corpus x86_synthetic.s
    COMMAND i686-w64-mingw32-as x86_synthetic.s -o x86_synthetic.o
    COMMAND i686-w64-mingw32-objcopy -O binary -j .text x86_synthetic.o ${X86_SYNTHETIC_CORPUS}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/x86-corpus
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    VERBATIM
    COMMENT "Assembling the synthetic x86 corpus")
  add_custom_target(x86_synthetic_corpus DEPENDS ${X86_SYNTHETIC_CORPUS})
endif()
