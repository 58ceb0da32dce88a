# SPDX-License-Identifier: MIT
# Dependencies of the 32-bit Windows cross build (cmake/toolchain-mingw32.cmake).
#
# zlib comes from Debian's libz-mingw-w64-dev. Debian ships no mingw build of
# minizip, GoogleTest or Google Benchmark, so they are built here from Debian
# sources: minizip from the zlib source package (contrib/minizip) and Google
# Benchmark from its source package, both fetched with `apt-get source` at
# configure time into the build tree (scripts/win32-fetch-source.sh), and
# GoogleTest from the googletest package (/usr/src/googletest). No copy of
# them is kept in the repository.
include_guard(GLOBAL)

set(ZC_WIN32_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps)
set(ZC_ZLIB_SOURCE_DIR "" CACHE PATH
    "Unpacked Debian zlib source package (for contrib/minizip); fetched when empty")
set(ZC_BENCHMARK_SOURCE_DIR "" CACHE PATH
    "Unpacked Google Benchmark sources; fetched when empty and benchmarks are built")
set(ZC_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest package)")

function(zc_fetch_debian_source package out_var)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/win32-fetch-source.sh ${package} ${ZC_WIN32_DEPS_DIR}/sources
    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "Could not fetch the Debian source package '${package}'. "
                        "Run scripts/win32-install-deps.sh (deb-src entry), or set the matching ZC_*_SOURCE_DIR.")
  endif()
  set(${out_var} ${dir} PARENT_SCOPE)
endfunction()

# Windows layout: the DLL beside the executables that load it (tests,
# benchmarks), import and static libraries apart.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
# zurocontrol.dll with the import library zurocontrol.lib, the names a
# Windows consumer expects, rather than MinGW's libzurocontrol.dll(.a).
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_SUFFIX ".lib")

# Test discovery runs the test executables, under Wine here: defer it to
# CTest time, when scripts/win32-test.sh has prepared a prefix, so that the
# build itself needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# ---- zlib -------------------------------------------------------------------
find_path(ZC_ZLIB_INCLUDE_DIR zlib.h REQUIRED)
find_library(ZC_ZLIB_LIBRARY NAMES libz.a REQUIRED)
add_library(zc::zlib STATIC IMPORTED GLOBAL)
set_target_properties(zc::zlib PROPERTIES
  IMPORTED_LOCATION ${ZC_ZLIB_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ZC_ZLIB_INCLUDE_DIR})

# ---- minizip ------------------------------------------------------------------
if(NOT ZC_ZLIB_SOURCE_DIR)
  zc_fetch_debian_source(zlib zlib_source)
  set(ZC_ZLIB_SOURCE_DIR ${zlib_source} CACHE PATH
      "Unpacked Debian zlib source package (for contrib/minizip); fetched when empty" FORCE)
endif()
set(minizip_dir ${ZC_ZLIB_SOURCE_DIR}/contrib/minizip)
if(NOT EXISTS ${minizip_dir}/unzip.c)
  message(FATAL_ERROR "${ZC_ZLIB_SOURCE_DIR} holds no contrib/minizip/unzip.c")
endif()
# unzip for the library; zip for the tests' package builder. ioapi is the
# standard-file layer both read and write through.
add_library(zc_minizip STATIC ${minizip_dir}/unzip.c ${minizip_dir}/zip.c ${minizip_dir}/ioapi.c)
# Third-party code: its warnings are not ours to fix.
target_compile_options(zc_minizip PRIVATE -w)
# Both include spellings the Linux build accepts: <unzip.h> (pkg-config
# minizip) and <minizip/unzip.h>.
target_include_directories(zc_minizip SYSTEM PUBLIC ${minizip_dir} ${ZC_ZLIB_SOURCE_DIR}/contrib)
target_link_libraries(zc_minizip PUBLIC zc::zlib)
add_library(zc::minizip ALIAS zc_minizip)

# ---- GoogleTest ---------------------------------------------------------------
if(ZC_BUILD_TESTS)
  if(NOT EXISTS ${ZC_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${ZC_GOOGLETEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # GoogleTest uses Win32 threads on Windows; keep it off winpthread.
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${ZC_GOOGLETEST_SOURCE_DIR} ${ZC_WIN32_DEPS_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    target_compile_options(${lib} PRIVATE -w)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  # find_package(GTest) in Dependencies.cmake finds these targets.
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
       "# GoogleTest is built from source in this tree (cmake/Win32Dependencies.cmake).\n")
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake
       "set(PACKAGE_VERSION_COMPATIBLE TRUE)\nset(PACKAGE_VERSION_EXACT FALSE)\n")
endif()

# ---- Google Benchmark ---------------------------------------------------------
if(ZC_BUILD_BENCH)
  if(NOT ZC_BENCHMARK_SOURCE_DIR)
    zc_fetch_debian_source(benchmark benchmark_source)
    set(ZC_BENCHMARK_SOURCE_DIR ${benchmark_source} CACHE PATH
        "Unpacked Google Benchmark sources; fetched when empty and benchmarks are built" FORCE)
  endif()
  set(BENCHMARK_ENABLE_TESTING OFF CACHE BOOL "" FORCE)
  set(BENCHMARK_ENABLE_GTEST_TESTS OFF CACHE BOOL "" FORCE)
  set(BENCHMARK_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
  set(BENCHMARK_INSTALL_DOCS OFF CACHE BOOL "" FORCE)
  set(BENCHMARK_ENABLE_WERROR OFF CACHE BOOL "" FORCE)
  # Debian's sources read no git tag; "0.0.0" makes them take the version
  # of their project() call.
  set(GIT_VERSION 0.0.0)
  add_subdirectory(${ZC_BENCHMARK_SOURCE_DIR} ${ZC_WIN32_DEPS_DIR}/benchmark EXCLUDE_FROM_ALL SYSTEM)
  target_compile_options(benchmark PRIVATE -w)
endif()
