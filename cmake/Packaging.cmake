# What an installation holds beyond the window's own rules (src/ui: the window, its desktop file,
# icons and polkit action), and the Debian package made from it with CPack (`make package`).
#
# Build the package from a tree configured with CMAKE_INSTALL_PREFIX=/usr, as `make package`
# does: the polkit action names the installed window's path, and that path is fixed when the tree
# is configured. CPack refuses a package for any other prefix.
include(GNUInstallDirs)

set(TESSAROLL_MAINTAINER "Korvandelis <tessaroll@korvandelis.example>")
set(TESSAROLL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/tessaroll)
set(TESSAROLL_GENERATED ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${TESSAROLL_GENERATED})

if(TARGET tessaroll-cli)
  install(TARGETS tessaroll-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Hardening as Debian builds its own packages (lintian checks the installed binaries for it):
# the shipped programs and every library of ours they link. Sanitizer builds and unoptimised
# builds (where _FORTIFY_SOURCE does nothing but warn) are left alone.
if(NOT TESSAROLL_SANITIZE)
  set(hardened "")
  set(pending tessaroll tessaroll-cli)
  while(pending)
    list(POP_FRONT pending target)
    if(NOT TARGET ${target} OR target IN_LIST hardened)
      continue()
    endif()
    get_target_property(imported ${target} IMPORTED)
    get_target_property(type ${target} TYPE)
    if(imported OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    list(APPEND hardened ${target})
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>
      -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  foreach(program tessaroll tessaroll-cli)
    if(TARGET ${program})
      target_link_options(${program} PRIVATE LINKER:-z,relro LINKER:-z,now)
    endif()
  endforeach()
endif()

# Manual pages: Markdown turned into troff by pandoc, gzipped as Debian ships them. Their date is
# the latest changelog entry's, so that rebuilding a release gives the same pages.
find_program(TESSAROLL_PANDOC pandoc)
file(STRINGS ${PROJECT_SOURCE_DIR}/docs/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX MATCH "[0-9]+ [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9]" release_date "${trailer}")
if(TESSAROLL_PANDOC)
  set(man_outputs "")
  foreach(page tessaroll tessaroll-cli)
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.1.md)
    set(troff ${CMAKE_BINARY_DIR}/man/${page}.1)
    # Smart typography off: it would turn the "--" of every long option into a dash.
    add_custom_command(
      OUTPUT ${troff} ${troff}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${TESSAROLL_PANDOC} --from markdown-smart --to man --standalone
              -M "footer=Tessaroll ${PROJECT_VERSION}" -M "date=${release_date}" -o ${troff} ${source}
      COMMAND gzip -9 -n -f -k ${troff}
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/docs/changelog
      COMMENT "Manual page ${page}(1)"
      VERBATIM)
    list(APPEND man_outputs ${troff} ${troff}.gz)
    install(FILES ${troff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  add_custom_target(tessaroll_man ALL DEPENDS ${man_outputs})
else()
  message(WARNING "pandoc not found: the manual pages are neither built nor installed "
                  "(scripts/install-deps.sh installs it)")
endif()

# Debian's documentation layout: a machine-readable copyright file carrying the licence, and the
# changelog gzipped.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " licence "${licence}")
file(CONFIGURE OUTPUT ${TESSAROLL_GENERATED}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Tessaroll
Upstream-Contact: ${TESSAROLL_MAINTAINER}

Files: *
Copyright: 2026 Korvandelis
License: MIT
 ${licence}
")
add_custom_command(
  OUTPUT ${TESSAROLL_GENERATED}/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/changelog > ${TESSAROLL_GENERATED}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/changelog
  COMMENT "Changelog for the package")
add_custom_target(tessaroll_changelog ALL DEPENDS ${TESSAROLL_GENERATED}/changelog.gz)
install(FILES ${TESSAROLL_GENERATED}/copyright ${TESSAROLL_GENERATED}/changelog.gz
        DESTINATION ${TESSAROLL_DOCDIR})

install(FILES ${PROJECT_SOURCE_DIR}/resources/com.korvandelis.tessaroll.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Everything the installation holds that the build makes: what `make package` builds before cpack.
add_custom_target(tessaroll_package_contents)
foreach(target tessaroll tessaroll-cli tessaroll_man tessaroll_changelog)
  if(TARGET ${target})
    add_dependencies(tessaroll_package_contents ${target})
  endif()
endforeach()

# The package.
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_PACKAGE_NAME tessaroll)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Korvandelis)
set(CPACK_PACKAGE_CONTACT ${TESSAROLL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write disk images to USB sticks and SD cards")
set(CPACK_PACKAGE_DESCRIPTION
"Tessaroll copies whole removable media sector by sector: it writes raw or
compressed disk images onto USB sticks and SD cards, backs media up into
image files and wipes media. Only removable whole disks are offered; the
disk that holds the running system never is.

The package holds the window (tessaroll), which asks for administrator
rights through pkexec, and the command-line front end (tessaroll-cli) for
scripts, with a JSON listing of the media.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec is how the window gets root; the window cannot start without a Qt platform plugin,
# which no library dependency pulls in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec | policykit-1, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackCheck.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CPackStrip.cmake)
set(CPACK_TESSAROLL_STRIP ${CMAKE_STRIP})
include(CPack)

if(TESSAROLL_BUILD_LINUX)
  add_subdirectory(tests/package)
endif()
