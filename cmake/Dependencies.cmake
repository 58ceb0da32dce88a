# SPDX-License-Identifier: MIT
# Every dependency comes from the system (Debian packages); nothing is
# vendored or downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(ZC_PLATFORM STREQUAL "posix")
  pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
  pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
  # 3.31: SQLITE_OPEN_NOFOLLOW, with which no store is opened through a link.
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3>=3.31)
  add_library(zc::zlib ALIAS PkgConfig::ZLIB)
  add_library(zc::minizip ALIAS PkgConfig::MINIZIP)
  add_library(zc::sqlite3 ALIAS PkgConfig::SQLITE3)
elseif(EXISTS ${CMAKE_CURRENT_LIST_DIR}/Win32Dependencies.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/Win32Dependencies.cmake)
endif()

if(ZC_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZC_BUILD_BENCH AND ZC_PLATFORM STREQUAL "posix")
  find_package(benchmark REQUIRED)
endif()
