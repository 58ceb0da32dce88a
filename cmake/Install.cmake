# SPDX-License-Identifier: MIT
# Install rules: the shared library, its one header, zcctl, a pkg-config file
# and a relocatable CMake package. Nothing internal (zc_library, the floors,
# private headers) is installed or exported.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZC_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZuroControl)

install(TARGETS zurocontrol EXPORT ZuroControlTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
    NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/zurocontrol.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# CMake package: targets file, config and a version file. SameMajorVersion
# mirrors the SONAME: any 1.x satisfies find_package(ZuroControl 1.0).
install(EXPORT ZuroControlTargets NAMESPACE ZuroControl::
  FILE ZuroControlTargets.cmake
  DESTINATION ${ZC_CMAKE_PACKAGE_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZuroControlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/ZuroControlConfig.cmake
  INSTALL_DESTINATION ${ZC_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/ZuroControlConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/install/ZuroControlConfig.cmake
  ${PROJECT_BINARY_DIR}/install/ZuroControlConfigVersion.cmake
  DESTINATION ${ZC_CMAKE_PACKAGE_DIR} COMPONENT Development)

# pkg-config file. The prefix is only known at install time (cmake --install
# --prefix, or CPack's staging), so the file is written then; libdir and
# includedir stay relative to it unless they were configured absolute.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(ZC_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(ZC_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
install(CODE "
  set(ZC_PC_TEMPLATE [[${CMAKE_CURRENT_LIST_DIR}/zurocontrol.pc.in]])
  set(ZC_PC_OUTPUT [[${PROJECT_BINARY_DIR}/install/zurocontrol.pc]])
  set(ZC_PC_LIBDIR [[${ZC_PC_LIBDIR}]])
  set(ZC_PC_INCLUDEDIR [[${ZC_PC_INCLUDEDIR}]])
  set(ZC_PC_VERSION [[${PROJECT_VERSION}]])
  set(ZC_PC_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
" COMPONENT Development)
install(CODE [[
  set(ZC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  configure_file("${ZC_PC_TEMPLATE}" "${ZC_PC_OUTPUT}" @ONLY)
]] COMPONENT Development)
install(FILES ${PROJECT_BINARY_DIR}/install/zurocontrol.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# zcctl, its manual page and its bash completion, when the tool is built.
# tools/zcctl names the generated files in ZCCTL_MAN_PAGE and
# ZCCTL_BASH_COMPLETION (empty when they cannot be generated, as in a cross
# build); without those, zcctl.1 and zcctl.bash are looked for beside the
# target. Files missing at install time are skipped.
if(TARGET zcctl)
  install(TARGETS zcctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  get_target_property(zc_zcctl_source_dir zcctl SOURCE_DIR)
  get_target_property(zc_zcctl_binary_dir zcctl BINARY_DIR)
  foreach(kind IN ITEMS MAN_PAGE:zcctl.1 BASH_COMPLETION:zcctl.bash)
    string(REPLACE ":" ";" kind "${kind}")
    list(GET kind 0 var)
    list(GET kind 1 file)
    if(DEFINED ZCCTL_${var})
      set(zc_${var} "${ZCCTL_${var}}")
    elseif(EXISTS ${zc_zcctl_source_dir}/${file})
      set(zc_${var} ${zc_zcctl_source_dir}/${file})
    else()
      set(zc_${var} ${zc_zcctl_binary_dir}/${file})
    endif()
  endforeach()

  if(zc_MAN_PAGE)
    # Debian ships manual pages gzip-compressed (-n: no name or time stamp,
    # so the package is reproducible). Compressed at install time because
    # the page only exists once zcctl is built.
    set(zc_man_gz ${PROJECT_BINARY_DIR}/install/zcctl.1.gz)
    install(CODE "
      file(REMOVE [[${zc_man_gz}]])
      if(EXISTS [[${zc_MAN_PAGE}]])
        execute_process(COMMAND gzip -9nc [[${zc_MAN_PAGE}]] OUTPUT_FILE [[${zc_man_gz}]]
          COMMAND_ERROR_IS_FATAL ANY)
      endif()
    " COMPONENT Tools)
    install(FILES ${zc_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools OPTIONAL)
  endif()
  if(zc_BASH_COMPLETION)
    # bash-completion loads completions on demand by command name.
    install(FILES ${zc_BASH_COMPLETION} RENAME zcctl
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      COMPONENT Tools OPTIONAL)
  endif()
endif()

# Debian packages; a parent project or the Windows build packages its own way.
if(PROJECT_IS_TOP_LEVEL AND NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
endif()
