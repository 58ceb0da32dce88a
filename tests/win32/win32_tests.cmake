# SPDX-License-Identifier: MIT
# Win32-only checks beside zc_win32_tests (included by tests/CMakeLists.txt).

# The export test loads zurocontrol.dll from beside the test executables.
if(TARGET zc_win32_tests)
  add_dependencies(zc_win32_tests zurocontrol)
endif()

# A C program linked as an engine links the DLL: the header compiled as C,
# the import library, the DLL loaded from beside the executable.
add_executable(zc_win32_consumer ${CMAKE_CURRENT_LIST_DIR}/consumer.c)
target_link_libraries(zc_win32_consumer PRIVATE zurocontrol)
add_test(NAME Win32Consumer.CProgramLinksTheImportLibrary COMMAND zc_win32_consumer)
set_tests_properties(Win32Consumer.CProgramLinksTheImportLibrary PROPERTIES LABELS win32 TIMEOUT 60)

# Export and import tables of the shipped DLL and of every test executable.
if(ZC_MINGW_OBJDUMP)
  set(zc_checked_executables)
  foreach(folder IN LISTS ZC_TEST_FOLDERS)
    if(TARGET zc_${folder}_tests)
      list(APPEND zc_checked_executables $<TARGET_FILE:zc_${folder}_tests>)
    endif()
  endforeach()
  if(TARGET zc_peer)
    list(APPEND zc_checked_executables $<TARGET_FILE:zc_peer>)
  endif()
  list(APPEND zc_checked_executables $<TARGET_FILE:zc_win32_consumer>)
  list(JOIN zc_checked_executables "|" zc_checked_executables)
  add_test(NAME Win32Binaries.ExportAndImportTables
           COMMAND ${CMAKE_COMMAND}
                   -DOBJDUMP=${ZC_MINGW_OBJDUMP}
                   -DHEADER=${PROJECT_SOURCE_DIR}/include/zurocontrol.h
                   -DDEF=${ZC_DEF_FILE}
                   -DDLL=$<TARGET_FILE:zurocontrol>
                   "-DEXECUTABLES=${zc_checked_executables}"
                   -P ${CMAKE_CURRENT_LIST_DIR}/binary_tables.cmake)
  set_tests_properties(Win32Binaries.ExportAndImportTables PROPERTIES LABELS win32)
endif()
