# SPDX-License-Identifier: MIT
# Reads the export and import tables of the Windows binaries with the cross
# toolchain's objdump (cmake -P):
#   zurocontrol.dll exports exactly the functions of the public header and
#   the names of the .def file, undecorated;
#   the DLL and every test executable import nothing but ADVAPI32, KERNEL32
#   and msvcrt (the toolchain's runtimes are linked in statically), and, for
#   an executable, zurocontrol.dll.
# Arguments: OBJDUMP, HEADER, DEF, DLL, EXECUTABLES ("|"-separated).
cmake_policy(VERSION 3.25)
foreach(arg OBJDUMP HEADER DEF DLL EXECUTABLES)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "binary_tables.cmake: ${arg} not given")
  endif()
endforeach()

set(failures 0)
macro(fail)
  message(SEND_ERROR ${ARGN})
  math(EXPR failures "${failures} + 1")
endmacro()

function(read_objdump file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The interface: every ZC_CALL function of the header.
file(READ ${HEADER} header)
string(REGEX MATCHALL "ZC_CALL [A-Za-z_][A-Za-z0-9_]*\\(" declared "${header}")
list(TRANSFORM declared REPLACE "ZC_CALL ([A-Za-z0-9_]+)\\(" "\\1")
list(SORT declared)
list(LENGTH declared declared_count)
if(declared_count EQUAL 0)
  message(FATAL_ERROR "no function found in ${HEADER}")
endif()

# The .def file's EXPORTS section.
file(STRINGS ${DEF} def_lines)
set(def_names)
set(in_exports FALSE)
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^;" OR line STREQUAL "")
    continue()
  elseif(line MATCHES "^EXPORTS")
    set(in_exports TRUE)
  elseif(in_exports)
    string(REGEX REPLACE "[ \t].*" "" name "${line}")
    list(APPEND def_names ${name})
  endif()
endforeach()
list(SORT def_names)
if(NOT def_names STREQUAL declared)
  fail("zurocontrol.def names\n  ${def_names}\nthe header declares\n  ${declared}")
endif()

# Exports of the DLL: the lines of the "[Ordinal/Name Pointer] Table".
read_objdump(${DLL} dll_text)
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\] [^\n]*\n)*)" table "${dll_text}")
string(REGEX MATCHALL "\\[[ 0-9]+\\] [^\n]+" exported "${CMAKE_MATCH_1}")
list(TRANSFORM exported REPLACE "^\\[[ 0-9]+\\] " "")
list(SORT exported)
if(NOT exported STREQUAL declared)
  fail("zurocontrol.dll exports\n  ${exported}\nthe header declares\n  ${declared}")
else()
  message(STATUS "zurocontrol.dll exports the ${declared_count} functions of the header, undecorated")
endif()

# Imports of the DLL and the test executables (which may load the DLL).
set(system advapi32.dll kernel32.dll msvcrt.dll)
string(REPLACE "|" ";" executables "${EXECUTABLES}")
foreach(binary IN LISTS DLL executables)
  if(binary STREQUAL DLL)
    set(allowed ${system})
  else()
    set(allowed ${system} zurocontrol.dll)
  endif()
  read_objdump(${binary} text)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${text}")
  list(TRANSFORM imports REPLACE "DLL Name: " "")
  get_filename_component(name ${binary} NAME)
  if(NOT imports)
    fail("${name}: no import found")
  endif()
  foreach(import IN LISTS imports)
    string(TOLOWER "${import}" lower)
    if(NOT lower IN_LIST allowed)
      fail("${name} imports ${import}")
    endif()
  endforeach()
  message(STATUS "${name} imports ${imports}")
endforeach()

if(failures)
  message(FATAL_ERROR "${failures} check(s) failed")
endif()
