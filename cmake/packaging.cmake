# What `cmake --install` puts where, and the packages CPack makes from it.
#   component kelvane      the program and the job-author reference (installed by default)
#   component simulators   the client and VirtualBox simulators with the sample job
#                          (cmake --install DIR --component simulators)
# Packages hold the kelvane component only; build them from the static preset (scripts/package.sh)
# so that the one binary runs on any Linux x86-64.
include(GNUInstallDirs)

if(TARGET kelvane)
  install(TARGETS kelvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kelvane)
endif()
install(FILES docs/job-authors.md README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT kelvane)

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

# One version for the program and its packages: the one kelvane logs at start-up.
file(STRINGS ${PROJECT_SOURCE_DIR}/driver/job_setup.h version_lines
     REGEX "KELVANE_VERSION_(MAJOR|MINOR|RELEASE) = [0-9]+")
foreach(part MAJOR MINOR RELEASE)
  string(REGEX MATCH "KELVANE_VERSION_${part} = ([0-9]+)" found "${version_lines}")
  set(KELVANE_VERSION_${part} ${CMAKE_MATCH_1})
endforeach()

set(KELVANE_PACKAGE_CONTACT "kelvane maintainers <kelvane@localhost>"
    CACHE STRING "Maintainer named in the .deb")

set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VERSION_MAJOR ${KELVANE_VERSION_MAJOR})
set(CPACK_PACKAGE_VERSION_MINOR ${KELVANE_VERSION_MINOR})
set(CPACK_PACKAGE_VERSION_PATCH ${KELVANE_VERSION_RELEASE})
set(CPACK_PACKAGE_VERSION
    ${KELVANE_VERSION_MAJOR}.${KELVANE_VERSION_MINOR}.${KELVANE_VERSION_RELEASE})
set(CPACK_PACKAGE_CONTACT ${KELVANE_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Runs a volunteer-computing job's virtual machine under VirtualBox")
set(CPACK_PACKAGE_FILE_NAME kelvane-${CPACK_PACKAGE_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};kelvane;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS virtualbox)
if(NOT KELVANE_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
