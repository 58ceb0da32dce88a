# One Debian package, zurocontrol, built by `cpack -G DEB` from a build
# configured with CMAKE_INSTALL_PREFIX=/usr (for the multiarch libdir).
#
# One package rather than the libzurocontrol1 / -dev / tool split: there is
# one SONAME to ship, every consumer we have builds against it, and the tool
# and the machine store's directory belong with it. When a second major
# version has to be installable beside the first, split the runtime into
# libzurocontrol<MAJOR> and move header, .so link, .pc and CMake files to
# libzurocontrol-dev.
set(ZC_PACKAGE_MAINTAINER "ZuroControl maintainers <maintainers@zurocontrol.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zurocontrol)
set(CPACK_PACKAGE_VENDOR ZuroControl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZC_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION
  "ZuroControl keeps the filter selection and the catalogue of installed\n"
  "filter packages of an audio processing engine, shared by every process\n"
  "of a user, and delivers the selected filter to the engine. This package\n"
  "holds the shared library, its C header, pkg-config and CMake files, and\n"
  "the zcctl command-line tool.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME zurocontrol)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies come from dpkg-shlibdeps; the shlibs file lets
# packages built against this one depend on it the same way.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Our own postinst and postrm replace the ones CPack would generate, which
# only run ldconfig; the trigger does that instead.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/postrm
  ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# `package_source` would otherwise tar up build trees and the repository.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")

include(CPack)
