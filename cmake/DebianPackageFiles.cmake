# SPDX-License-Identifier: MIT
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once every component is staged and
# before any package is built from it. Every component goes through
# zc_debian_package_files(), so every package, whoever adds it, gets what
# Debian asks of a binary package and CPack does not do:
#   - ELF files stripped as dh_strip does (.comment and .note removed,
#     shared objects with --strip-unneeded); CPACK_STRIP_FILES stays off;
#   - usr/share/doc/<package>/copyright, machine-readable (DEP-5), from
#     LICENSE;
#   - usr/share/doc/<package>/changelog.Debian.gz, from packaging/changelog,
#     whose newest entry must be the version being packaged;
#   - usr/share/lintian/overrides/<package>: packaging/lintian-overrides,
#     when there is one (what holds for every package), followed by
#     packaging/<package>.lintian-overrides when there is one.
# Files and directories made here get Debian's modes whatever the umask.

set(zc_dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(zc_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(zc_packaging ${CPACK_ZC_SOURCE_DIR}/packaging)

# The package CPack makes of a component (its get_component_package_name).
function(zc_component_package_name component out)
  string(TOUPPER "${component}" upper)
  if(CPACK_DEBIAN_${upper}_PACKAGE_NAME)
    set(name "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  elseif(CPACK_DEBIAN_PACKAGE_NAME)
    set(name "${CPACK_DEBIAN_PACKAGE_NAME}-${component}")
  else()
    set(name "${CPACK_PACKAGE_NAME}-${component}")
  endif()
  string(TOLOWER "${name}" name)
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Makes DIR below ROOT, each level 0755.
function(zc_make_directory root dir)
  set(path "${root}")
  string(REPLACE "/" ";" parts "${dir}")
  foreach(part IN LISTS parts)
    set(path "${path}/${part}")
    file(MAKE_DIRECTORY "${path}")
    file(CHMOD "${path}" PERMISSIONS ${zc_dir_mode})
  endforeach()
endfunction()

function(zc_strip_elf_files stage)
  if(NOT CPACK_ZC_STRIP)
    message(FATAL_ERROR "CMake found no strip program (CMAKE_STRIP); Debian has it in binutils")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${stage}/*")
  foreach(f IN LISTS files)
    if(IS_SYMLINK "${f}")
      continue()
    endif()
    file(READ "${f}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
      continue()
    endif()
    get_filename_component(name "${f}" NAME)
    set(extra)
    if(name MATCHES "\\.so(\\.[0-9]+)*$")
      set(extra --strip-unneeded)
    endif()
    execute_process(COMMAND "${CPACK_ZC_STRIP}" --remove-section=.comment --remove-section=.note
                            ${extra} "${f}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endfunction()

# The copyright file: one paragraph for the whole source, the licence's text
# as the standalone licence paragraph (blank lines become " .").
function(zc_write_copyright path)
  file(STRINGS "${CPACK_ZC_SOURCE_DIR}/LICENSE" lines)
  set(holder)
  set(text)
  foreach(line IN LISTS lines)
    if(NOT holder AND line MATCHES "^Copyright \\(c\\) (.+)$")
      set(holder "${CMAKE_MATCH_1}")
    elseif(holder)
      if(line STREQUAL "")
        string(APPEND text "\n .")
      else()
        string(APPEND text "\n ${line}")
      endif()
    endif()
  endforeach()
  if(NOT holder)
    message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line")
  endif()
  string(REGEX REPLACE "^\n \\." "" text "${text}")
  file(WRITE "${path}"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_VENDOR}
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}

Files: *
Copyright: ${holder}
License: MIT

License: MIT${text}
")
endfunction()

function(zc_debian_package_files stage package)
  set(doc "usr/share/doc/${package}")
  zc_make_directory("${stage}" "${doc}")
  zc_write_copyright("${stage}/${doc}/copyright")
  execute_process(COMMAND gzip -9nc "${zc_packaging}/changelog"
                  OUTPUT_FILE "${stage}/${doc}/changelog.Debian.gz"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${stage}/${doc}/copyright" "${stage}/${doc}/changelog.Debian.gz"
       PERMISSIONS ${zc_file_mode})

  set(overrides)
  set(tags FALSE)
  foreach(source IN ITEMS "${zc_packaging}/lintian-overrides"
                          "${zc_packaging}/${package}.lintian-overrides")
    if(EXISTS "${source}")
      file(STRINGS "${source}" lines)
      foreach(line IN LISTS lines)
        if(NOT line MATCHES "SPDX-License-Identifier")
          string(APPEND overrides "${line}\n")
        endif()
        if(line MATCHES "^[^#]*[a-z]")
          set(tags TRUE)
        endif()
      endforeach()
    endif()
  endforeach()
  if(tags)
    zc_make_directory("${stage}" usr/share/lintian/overrides)
    file(WRITE "${stage}/usr/share/lintian/overrides/${package}" "${overrides}")
    file(CHMOD "${stage}/usr/share/lintian/overrides/${package}" PERMISSIONS ${zc_file_mode})
  endif()

  zc_strip_elf_files("${stage}")
endfunction()

# The newest entry's first line is "source (version) distribution; urgency".
file(STRINGS "${zc_packaging}/changelog" zc_head LIMIT_COUNT 1)
set(zc_version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
if(NOT zc_head MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with an entry: ${zc_head}")
elseif(NOT CMAKE_MATCH_1 STREQUAL zc_version)
  message(FATAL_ERROR "packaging/changelog's newest entry is ${CMAKE_MATCH_1}, the packages are "
    "${zc_version}: add an entry for ${zc_version} (dch -v ${zc_version})")
endif()

foreach(zc_component IN LISTS CPACK_COMPONENTS_ALL)
  if(IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}/${zc_component}")
    zc_component_package_name(${zc_component} zc_package)
    zc_debian_package_files("${CPACK_TEMPORARY_DIRECTORY}/${zc_component}" ${zc_package})
  endif()
endforeach()
