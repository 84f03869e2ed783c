# Test of the two-link check (cmake -P): a copy of FINAL whose first section
# is moved by a page must be refused by `TOOL --finish FIRST copy` (which
# then removes the copy), and FINAL itself accepted.
file(MAKE_DIRECTORY ${WORK})
set(moved ${WORK}/moved.exe)
execute_process(COMMAND /usr/bin/python3 -c "
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
pe = struct.unpack_from('<I', data, 0x3C)[0]
table = pe + 24 + struct.unpack_from('<H', data, pe + 20)[0]
va = struct.unpack_from('<I', data, table + 12)[0]
struct.pack_into('<I', data, table + 12, va + 0x1000)
open(sys.argv[2], 'wb').write(data)
" ${FINAL} ${moved} RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "could not make the moved copy")
endif()
execute_process(COMMAND ${TOOL} --finish ${FIRST} ${moved} RESULT_VARIABLE refused ERROR_VARIABLE text)
if(refused EQUAL 0 OR EXISTS ${moved})
  message(FATAL_ERROR "a moved section passed the two-link check")
endif()
message(STATUS "refused as it should be: ${text}")
configure_file(${FINAL} ${WORK}/same.exe COPYONLY)
execute_process(COMMAND ${TOOL} --finish ${FIRST} ${WORK}/same.exe RESULT_VARIABLE accepted)
if(NOT accepted EQUAL 0)
  message(FATAL_ERROR "the real second link failed the check")
endif()
