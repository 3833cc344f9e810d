# What `cmake --install` puts where, and the packages CPack makes from it.
#   component kelvane      the program, its manual page, the job-author reference and the users'
#                          page, changelog and copyright (installed by default)
#   component simulators   the client and VirtualBox simulators with the sample job
#                          (cmake --install DIR --component simulators)
# Packages hold the kelvane component only; build them from the static preset (scripts/package.sh)
# so that the one binary runs on any Linux x86-64.
include(GNUInstallDirs)

if(TARGET kelvane)
  install(TARGETS kelvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kelvane)
endif()
install(FILES docs/job-authors.md packaging/README.md packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT kelvane)

# A static kelvane carries what lintian warns of in other packages; the overrides say it is meant.
if(KELVANE_STATIC)
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME kelvane COMPONENT kelvane)
endif()

# Debian keeps the changelog compressed at most, with no name or time in the header.
set(KELVANE_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${KELVANE_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc '${PROJECT_SOURCE_DIR}/packaging/changelog' > '${KELVANE_CHANGELOG_GZ}'"
  DEPENDS packaging/changelog VERBATIM)
add_custom_target(kelvane_changelog ALL DEPENDS ${KELVANE_CHANGELOG_GZ})
install(FILES ${KELVANE_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT kelvane)

# The manual page is made from the program's own --help (help2man), so the two cannot differ.
# The .deb installs under /usr, and the page names the reference there.
set(KELVANE_PACKAGE_PREFIX /usr)
find_program(KELVANE_HELP2MAN help2man)
if(TARGET kelvane AND KELVANE_HELP2MAN)
  set(KELVANE_MANPAGE ${PROJECT_BINARY_DIR}/packaging/kelvane.1.gz)
  add_custom_command(
    OUTPUT ${KELVANE_MANPAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${KELVANE_HELP2MAN} -DPROGRAM=$<TARGET_FILE:kelvane>
            -DREFERENCE=${KELVANE_PACKAGE_PREFIX}/${CMAKE_INSTALL_DOCDIR}/job-authors.md
            -DOUTPUT=${KELVANE_MANPAGE} -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS kelvane ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake VERBATIM)
  add_custom_target(kelvane_manpage ALL DEPENDS ${KELVANE_MANPAGE})
  install(FILES ${KELVANE_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT kelvane)
elseif(TARGET kelvane)
  message(STATUS "help2man not found: no manual page (scripts/install-deps.sh package adds it)")
endif()

# The simulated VBoxManage must never shadow a real one on PATH: it keeps to a folder of its own,
# with the share/ folder it looks for beside its bin/.
set(KELVANE_SIM_DIR ${CMAKE_INSTALL_LIBDIR}/kelvane/sim)
if(TARGET velor-client-sim)
  install(TARGETS velor-client-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT simulators EXCLUDE_FROM_ALL)
endif()
if(TARGET sim_vboxmanage)
  install(TARGETS sim_vboxmanage RUNTIME DESTINATION ${KELVANE_SIM_DIR}/bin
          COMPONENT simulators EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/sim/vboxmanage/share/VBoxGuestAdditions.iso
          DESTINATION ${KELVANE_SIM_DIR}/share COMPONENT simulators EXCLUDE_FROM_ALL)
endif()
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kelvane/examples
        COMPONENT simulators EXCLUDE_FROM_ALL)

# The packages carry project()'s version, which comes from packaging/changelog.
set(KELVANE_PACKAGE_CONTACT "kelvane maintainers <maintainers@kelvane.invalid>"
    CACHE STRING "Maintainer named in the .deb (give your own address when you ship it)")

set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KELVANE_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "runs a volunteer-computing job's virtual machine under VirtualBox")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kelvane is the executable of a VELOR volunteer-computing job whose work runs
inside a virtual machine. Started by the client in the job's slot directory,
it creates or re-registers the job's VM under Oracle VirtualBox through
VBoxManage, runs it headless, pauses and resumes it with the client,
checkpoints it by snapshots, relays the files the guest writes into its
shared folder and hands the client's init data to the guest on a floppy.
.
The package holds one static program, its manual page and the reference for
job authors; kelvane --check-job checks a job directory before it ships.")
set(CPACK_PACKAGE_FILE_NAME kelvane-${CPACK_PACKAGE_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};kelvane;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS virtualbox)
if(NOT KELVANE_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
