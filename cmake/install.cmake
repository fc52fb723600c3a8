# SPDX-License-Identifier: GPL-3.0-or-later
# Installation as a Debian program: programs in bin, manuals in share/man, the README and the
# machine-readable copyright file in share/doc; `make package` wraps the same installation into
# a .deb whose dependencies are the distribution's libraries the programs link.
include(GNUInstallDirs)

install(TARGETS zelvane ${ZELV_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manuals made from each program's --help and --version at build time, so that they cannot
# drift from the programs; man/NAME.h2m adds the name line, examples and cross references.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(NOT HELP2MAN OR NOT GZIP)
  message(FATAL_ERROR "help2man and gzip make the manuals: scripts/bootstrap installs them")
endif()
set(man_pages)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
foreach(prog zelvane ${ZELV_TOOLS})
  set(page ${PROJECT_BINARY_DIR}/man/${prog}.1)
  set(extra ${PROJECT_SOURCE_DIR}/man/${prog}.h2m)
  if(prog STREQUAL "zelvane")
    # The program has no --help of its own (see man/run/zelvane) and its banner is not
    # "NAME VERSION", so the version is given.
    set(run ${CMAKE_COMMAND} -E env ZELVANE_PROGRAM=$<TARGET_FILE:zelvane>
            ${HELP2MAN} --version-string=${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/man/run/zelvane)
  else()
    set(run ${HELP2MAN} $<TARGET_FILE:${prog}>)
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${run} --no-info "--source=Zelvane ${PROJECT_VERSION}" "--manual=Zelvane manual" --include=${extra}
            --output=${page}
    COMMAND ${GZIP} -9nf ${page}
    DEPENDS ${prog} ${extra} ${PROJECT_SOURCE_DIR}/man/run/zelvane
    COMMENT "Manual of ${prog}"
    VERBATIM)
  list(APPEND man_pages ${page}.gz)
endforeach()
add_custom_target(man ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zelvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "radio-telescope signal search of a volunteer-computing project")
set(CPACK_PACKAGE_DESCRIPTION "The Zelvane science application and its tools: zelvane searches a work
unit for spikes, Gaussians, pulses and triplets; zvgen writes synthetic work units; zvsplit cuts recordings into work units; zvhost runs
one the way a volunteer's client does; zvres shows and compares result files.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps turns the libraries the programs link into the package's dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
