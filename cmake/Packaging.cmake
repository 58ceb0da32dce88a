# SPDX-License-Identifier: MIT
# Debian packages, built by `cpack -G DEB` from a build configured with
# CMAKE_INSTALL_PREFIX=/usr (for the multiarch libdir), one per install
# component:
#   libzurocontrol<MAJOR>  Runtime      the shared library (SONAME link and file)
#   libzurocontrol-dev     Development  header, .so link, pkg-config, CMake package
#   zcctl                  Tools        the tool, its manual page and completion
# The runtime package carries the SONAME's number so that after an ABI break
# libzurocontrol2 installs beside libzurocontrol1 and programs linked against
# either keep running; anything that cannot be installed twice (the header,
# the .so link, the tool) lives in the other two.
set(ZC_PACKAGE_MAINTAINER "ZuroControl maintainers <maintainers@zurocontrol.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

set(ZC_RUNTIME_PACKAGE libzurocontrol${PROJECT_VERSION_MAJOR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zurocontrol)
set(CPACK_PACKAGE_VENDOR ZuroControl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZC_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Each package's description starts with its own synopsis; a common summary
# would be put in front of all of them.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies come from dpkg-shlibdeps; the runtime package's
# shlibs file lets packages built against it depend on it the same way.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZC_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "filter control for audio processing engines
ZuroControl keeps the filter selection and the catalogue of installed filter
packages of an audio processing engine, shared by every process of a user,
and delivers the selected filter to the engine.
.
This package holds the shared library.")
# Our postinst makes the machine store's directory; CPack would otherwise
# generate one that only runs ldconfig, which the trigger does instead. CPack
# still adds a postrm that runs ldconfig on remove: redundant, harmless.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzurocontrol-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "filter control for audio processing engines - development files
ZuroControl keeps the filter selection and the catalogue of installed filter
packages of an audio processing engine, shared by every process of a user,
and delivers the selected filter to the engine.
.
This package holds the C header, the pkg-config file and the CMake package
(find_package(ZuroControl), target ZuroControl::zurocontrol).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zcctl)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# Even when zcctl carries the library's code itself, the runtime package
# brings the machine store's directory.
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "command-line tool for ZuroControl filter control
zcctl reads and changes the filter selection, installs and removes filter
packages, watches for changes and inspects the registry store of ZuroControl,
the filter control library of audio processing engines.")

# python3-zurocontrol (component Python): the Python binding, for Debian's
# python3 (python/CMakeLists.txt installs it). It loads the runtime package's
# library by its SONAME and lists the catalogue through zcctl.
if(TARGET zc_python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zurocontrol)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
  set(CPACK_COMPONENT_PYTHON_DEPENDS Runtime)
  if(TARGET zcctl)
    list(APPEND CPACK_COMPONENT_PYTHON_DEPENDS Tools)
  endif()
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/python3-zurocontrol/postinst
    ${PROJECT_SOURCE_DIR}/packaging/python3-zurocontrol/prerm)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Python binding of ZuroControl filter control
ZuroControl keeps the filter selection and the catalogue of installed filter
packages of an audio processing engine, shared by every process of a user,
and delivers the selected filter to the engine.
.
This package holds the Python 3 module zurocontrol, for configuration
applications and scripts: the selection, installing and checking packages,
the catalogue, and the change and load callbacks.")
endif()

# `package_source` would otherwise tar up build trees and the repository.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")

include(CPack)
