# SPDX-License-Identifier: MIT
# Debian packages, built by `cpack -G DEB` from a build configured with
# CMAKE_INSTALL_PREFIX=/usr (for the multiarch libdir), one per install
# component:
#   libzurocontrol<MAJOR>  Runtime      the shared library (SONAME link and file)
#   libzurocontrol-dev     Development  header, .so link, pkg-config, CMake package
#   zcctl                  Tools        the tool, its manual page and completion
#   python3-zurocontrol    Python       the Python binding
#   zurocontrol-settings   Settings     the desktop application
#   zurocontrol-lv2        Lv2          the engine, the LV2 plugin bundle
# The runtime package carries the SONAME's number so that after an ABI break
# libzurocontrol2 installs beside libzurocontrol1 and programs linked against
# either keep running; anything that cannot be installed twice (the header,
# the .so link, the tool) lives in the other two.
#
# What every package needs alike (maintainer, copyright, changelog, lintian
# overrides, stripping) is done for each component CPack packages by
# cmake/DebianPackageFiles.cmake, so a new package needs no more than:
#   1. its files installed with COMPONENT <Name>;
#   2. here, CPACK_DEBIAN_<NAME>_PACKAGE_NAME, _PACKAGE_SECTION and
#      _DESCRIPTION (synopsis line, then the long description), and
#      CPACK_COMPONENT_<NAME>_DEPENDS for the packages of ours it needs
#      (Runtime when it links the library);
#   3. packaging/<package>.lintian-overrides, only for an informational tag
#      that cannot be fixed: each override under a one-line "# reason".
# scripts/install-check.sh runs lintian on every package cpack makes: any
# tag it shows, at whatever level (pedantic and experimental included), fails
# unless overridden.
set(ZC_PACKAGE_MAINTAINER "ZuroControl <no-reply@zurocontrol.example>"
  CACHE STRING "Maintainer field of the Debian packages (Name <address>)")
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
# DebianPackageFiles.cmake strips, with dh_strip's options.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianPackageFiles.cmake)
set(CPACK_ZC_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_ZC_STRIP ${CMAKE_STRIP})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies come from dpkg-shlibdeps; the runtime package's
# symbols and shlibs files let packages built against it depend on it the
# same way. dpkg-shlibdeps finds our library in the build tree (it is in no
# installed package yet) but cannot tell which package of this build brings
# it: a package of ours whose ELF files link it names Runtime in its
# CPACK_COMPONENT_<NAME>_DEPENDS, which gives the exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_target_property(zc_library_dir zurocontrol LIBRARY_OUTPUT_DIRECTORY)
if(NOT zc_library_dir)
  get_target_property(zc_library_dir zurocontrol BINARY_DIR)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${zc_library_dir})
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
# The symbols file gives each export the first version that has it: the
# oldest ABI baseline of this major version that records it, or this version
# for an export no baseline has yet. The exports are those of the export
# list (src/export_list.h), read by src/CMakeLists.txt.
file(GLOB zc_baselines CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/abi/zurocontrol-${PROJECT_VERSION_MAJOR}.*.xml)
list(SORT zc_baselines COMPARE NATURAL)
set(zc_symbols "libzurocontrol.so.${PROJECT_VERSION_MAJOR} ${ZC_RUNTIME_PACKAGE} #MINVER#
* Build-Depends-Package: libzurocontrol-dev
")
foreach(zc_symbol IN LISTS ZC_EXPORT_NAMES)
  set(zc_since ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  foreach(zc_baseline IN LISTS zc_baselines)
    file(STRINGS ${zc_baseline} zc_hit REGEX "<elf-symbol name='${zc_symbol}'" LIMIT_COUNT 1)
    if(zc_hit)
      string(REGEX REPLACE ".*/zurocontrol-([0-9.]+)\\.xml$" "\\1" zc_since ${zc_baseline})
      break()
    endif()
  endforeach()
  string(APPEND zc_symbols " ${zc_symbol}@Base ${zc_since}\n")
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/symbols CONTENT "${zc_symbols}" @ONLY)

# Our postinst makes the machine store's directory and our postrm takes it
# away on purge when it is empty; CPack would otherwise generate both, only
# to run ldconfig, which the trigger does instead.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/postrm
  ${PROJECT_SOURCE_DIR}/packaging/triggers
  ${PROJECT_BINARY_DIR}/packaging/symbols)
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
# brings the machine store's directory. Its trigger keeps the machine
# catalogue in step with the filter packages that "zcctl deb" packages put
# in /usr/share/zurocontrol/filters.
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/zcctl/postinst
  ${PROJECT_SOURCE_DIR}/packaging/zcctl/triggers)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# zcctl plot hands over to the binding's plot module.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "python3-zurocontrol, python3-matplotlib")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "command-line tool for ZuroControl filter control
zcctl reads and changes the filter selection, installs and removes filter
packages, watches for changes and inspects the registry store of ZuroControl,
the filter control library of audio processing engines.
.
The package also holds zurocontrol-admin, the helper that the desktop
settings run through pkexec to install or remove filter packages for every
user, and nothing else.")

# python3-zurocontrol (component Python): the Python binding, for Debian's
# python3 (python/CMakeLists.txt installs it). It loads the runtime package's
# library by its SONAME and lists the catalogue through zcctl.
if(TARGET zc_python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zurocontrol)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
  # zurocontrol.response and zurocontrol.plot (zcctl plot) draw with them.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-numpy, python3-matplotlib")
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

# zurocontrol-lv2 (component Lv2): the engine, the LV2 plugin, in the
# multiarch LV2 directory, where lv2ls and every host find it.
if(TARGET zurocontrol_lv2)
  set(CPACK_DEBIAN_LV2_PACKAGE_NAME zurocontrol-lv2)
  set(CPACK_DEBIAN_LV2_PACKAGE_SECTION sound)
  set(CPACK_COMPONENT_LV2_DEPENDS Runtime)
  set(CPACK_DEBIAN_LV2_DESCRIPTION
    "convolver LV2 plugin that plays the ZuroControl filter selection
ZuroControl keeps the filter selection and the catalogue of installed filter
packages of an audio processing engine, shared by every process of a user,
and delivers the selected filter to the engine.
.
This package holds the engine, the LV2 plugin urn:zurocontrol:convolver: a
stereo convolver that plays the selected filter (a built-in room or an
installed impulse response) and switches to a new selection with a short
crossfade, in PipeWire's filter-chain, in a DAW or in any LV2 host.")
endif()

# zurocontrol-sink (component Sink): the user service that offers the
# "ZuroControl" sink. Installing it enables nothing: zcctl sink on does.
if(TARGET zurocontrol_sink)
  set(CPACK_DEBIAN_SINK_PACKAGE_NAME zurocontrol-sink)
  set(CPACK_DEBIAN_SINK_PACKAGE_SECTION sound)
  # filter-chain is in libpipewire-0.3-modules; zcctl applies a device's
  # selection.
  set(CPACK_DEBIAN_SINK_PACKAGE_DEPENDS "pipewire, libpipewire-0.3-modules")
  set(CPACK_COMPONENT_SINK_DEPENDS Lv2 Tools)
  set(CPACK_DEBIAN_SINK_DESCRIPTION
    "ZuroControl sink for the desktop's PipeWire
ZuroControl keeps the filter selection and the catalogue of installed filter
packages of an audio processing engine, shared by every process of a user,
and delivers the selected filter to the engine.
.
This package holds zurocontrol-sink and its systemd user unit, off until
switched on with zcctl sink on: a PipeWire client that runs filter-chain
with the ZuroControl convolver and offers the \"ZuroControl\" sink, moves
the applications' sound to it, follows the default output device, and
applies the filter chosen for each output device.")
endif()

# zurocontrol-settings (component Settings): the desktop application, over
# the binding (apps/settings/CMakeLists.txt installs it). GTK 4.8 and
# libadwaita 1.2 are what it is written for; pkexec runs zcctl's helper
# zurocontrol-admin as root for a user who may not write the machine
# catalogue; numpy reads the responses it imports and draws.
if(TARGET zc_settings)
  set(CPACK_DEBIAN_SETTINGS_PACKAGE_NAME zurocontrol-settings)
  set(CPACK_DEBIAN_SETTINGS_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_SETTINGS_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_SETTINGS_PACKAGE_DEPENDS
    "python3:any, python3-gi, gir1.2-gtk-4.0 (>= 4.8), gir1.2-adw-1 (>= 1.2), pkexec, python3-numpy, python3-gi-cairo")
  set(CPACK_COMPONENT_SETTINGS_DEPENDS Python Tools)
  if(TARGET zurocontrol_sink)
    set(CPACK_DEBIAN_SETTINGS_PACKAGE_RECOMMENDS zurocontrol-sink)
  endif()
  set(CPACK_DEBIAN_SETTINGS_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/zurocontrol-settings/postinst
    ${PROJECT_SOURCE_DIR}/packaging/zurocontrol-settings/prerm)
  set(CPACK_DEBIAN_SETTINGS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_SETTINGS_DESCRIPTION
    "desktop settings for ZuroControl filter control
ZuroControl keeps the filter selection and the catalogue of installed filter
packages of an audio processing engine, shared by every process of a user,
and delivers the selected filter to the engine.
.
This package holds ZuroControl Settings, a GTK application that shows the
filter playing now, chooses a built-in room or an installed filter by speaker
model and effect, and checks, installs and removes filter packages.")
endif()

# `package_source` would otherwise tar up build trees and the repository.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")

include(CPack)
