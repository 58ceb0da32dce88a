# SPDX-License-Identifier: MIT
# Cross build for 32-bit Windows with Debian's i686 mingw-w64 toolchain.
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
#
# The posix thread variant is named explicitly: the win32 variant has no
# std::thread, and once both are installed the unsuffixed names point to it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZC_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZC_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ZC_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZC_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(ZC_MINGW_OBJDUMP ${ZC_MINGW_TRIPLE}-objdump CACHE STRING "objdump of the cross toolchain")

set(CMAKE_FIND_ROOT_PATH /usr/${ZC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static (libgcc, libstdc++, winpthread), so that the DLL and the
# executables import nothing but system DLLs (ADVAPI32, KERNEL32, msvcrt).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and test discovery run the executables under Wine. The wrapper
# expects WINEPREFIX to name a prepared 32-bit prefix (scripts/win32-prefix.sh).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  get_filename_component(_zc_wine_wrapper ${CMAKE_CURRENT_LIST_DIR}/../scripts/win32-wine.sh ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_zc_wine_wrapper})
endif()
