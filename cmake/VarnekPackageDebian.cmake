# Installation of the service's files beside the binaries, and the Debian package (Linux):
#   cmake --install build/default            the files under the prefix (/usr/local by default)
#   cd build/default && cpack -G DEB          varnek_<version>_<arch>.deb, everything under /usr,
#                                             the configuration under /etc
# docs/operators-guide.md tells the administrator what lands where. Linux only: the unit, the
# logrotate rule and the package mean nothing to a Windows build.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()

set(VARNEK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The operator's guide and every page it points to, side by side (the pages link to each other
# by their bare names); the copyright file where Debian looks for it.
file(GLOB VARNEK_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${VARNEK_DOC_PAGES} ${VARNEK_PACKAGING_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The monitoring kit: alert rules with their unit tests, and the dashboard.
install(DIRECTORY ${VARNEK_PACKAGING_DIR}/monitoring/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/varnek/monitoring)
# FEHL and GRUND to start from: the package's postinst copies them, as the gateway's user, into
# the download folder when they are not there (the download folder is that user's, so dpkg, as
# root, puts nothing into it itself).
install(FILES ${PROJECT_SOURCE_DIR}/examples/download/FEHL ${PROJECT_SOURCE_DIR}/examples/download/GRUND
        DESTINATION ${CMAKE_INSTALL_DATADIR}/varnek/download)
install(FILES ${VARNEK_PACKAGING_DIR}/varnek.sysusers DESTINATION lib/sysusers.d
        RENAME varnek.conf)
install(FILES ${VARNEK_PACKAGING_DIR}/varnek.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME varnek.conf)

# Who answers for the package: the address in the control file and the changelog. A site that
# builds its own package names itself: cmake --preset default -DVARNEK_PACKAGE_MAINTAINER=...
set(VARNEK_PACKAGE_MAINTAINER "VARNEK maintainers <varnek@example.org>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
# Every version has its entry in the changelog, newest first.
file(STRINGS ${VARNEK_PACKAGING_DIR}/debian/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^varnek \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog has no entry for ${PROJECT_VERSION} on top")
endif()
configure_file(${VARNEK_PACKAGING_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/packaging/changelog
               @ONLY)

# The manual pages and the changelog, compressed as Debian has them (gzip -9n: no name, no
# time in the header, so that the same sources give the same package).
install(CODE "set(VARNEK_PACKAGING_DIR \"${VARNEK_PACKAGING_DIR}\")
              set(VARNEK_STAGE_DIR \"${PROJECT_BINARY_DIR}/packaging\")
              set(VARNEK_MAN_DIR \"${CMAKE_INSTALL_MANDIR}\")
              set(VARNEK_DOC \"${CMAKE_INSTALL_DOCDIR}\")")
install(CODE [[
    file(MAKE_DIRECTORY "${VARNEK_STAGE_DIR}/gz")
    foreach(page varnek.8 varnekctl.1 bdeterm.1 bookingsim.1 changelog)
        if(page STREQUAL "changelog")
            set(source "${VARNEK_STAGE_DIR}/changelog")
            set(destination "${CMAKE_INSTALL_PREFIX}/${VARNEK_DOC}")
        else()
            set(source "${VARNEK_PACKAGING_DIR}/man/${page}")
            string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section "${page}")
            set(destination "${CMAKE_INSTALL_PREFIX}/${VARNEK_MAN_DIR}/man${section}")
        endif()
        execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${VARNEK_STAGE_DIR}/gz/${page}.gz"
                        RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "gzip ${source}: ${status}")
        endif()
        file(INSTALL "${VARNEK_STAGE_DIR}/gz/${page}.gz" DESTINATION "${destination}")
    endforeach()
]])
# The unit names the binary and the parameter file, and the parameter file and the logrotate
# rule belong under /etc for a system installation: all of it follows the prefix of the
# installation itself (cmake --install --prefix; /usr for the package), not the prefix the
# build was configured with. An existing parameter file is an administrator's: an install over
# it leaves it alone (the package's dpkg asks instead, it is a conffile).
install(CODE "set(VARNEK_PACKAGING_DIR \"${VARNEK_PACKAGING_DIR}\")
              set(VARNEK_STAGE_DIR \"${PROJECT_BINARY_DIR}/packaging\")
              set(VARNEK_SBIN \"${CMAKE_INSTALL_SBINDIR}\")
              set(VARNEK_BIN \"${CMAKE_INSTALL_BINDIR}\")
              set(VARNEK_DOC \"${CMAKE_INSTALL_DOCDIR}\")")
install(CODE [[
    set(prefix "${CMAKE_INSTALL_PREFIX}")
    if(prefix STREQUAL "/usr")
        set(etc "/etc")
    else()
        set(etc "${prefix}/etc")
    endif()
    set(VARNEK_SBIN_DIR "${prefix}/${VARNEK_SBIN}")
    set(VARNEK_CONF_DIR "${etc}/varnek")
    set(VARNEK_DOC_DIR "${prefix}/${VARNEK_DOC}")
    # file(INSTALL) puts DESTDIR in front of its destination itself; the test for an existing
    # parameter file has to do it by hand.
    configure_file("${VARNEK_PACKAGING_DIR}/varnek.service.in"
                   "${VARNEK_STAGE_DIR}/varnek.service" @ONLY)
    file(INSTALL "${VARNEK_STAGE_DIR}/varnek.service"
         DESTINATION "${prefix}/lib/systemd/system")
    # The counters for a node exporter's textfile collector: off until enabled.
    set(VARNEK_BIN_DIR "${prefix}/${VARNEK_BIN}")
    configure_file("${VARNEK_PACKAGING_DIR}/varnek-metrics.service.in"
                   "${VARNEK_STAGE_DIR}/varnek-metrics.service" @ONLY)
    file(INSTALL "${VARNEK_STAGE_DIR}/varnek-metrics.service"
                 "${VARNEK_PACKAGING_DIR}/varnek-metrics.timer"
         DESTINATION "${prefix}/lib/systemd/system")
    if(NOT EXISTS "$ENV{DESTDIR}${VARNEK_CONF_DIR}/varnek.ini")
        file(INSTALL "${VARNEK_PACKAGING_DIR}/varnek.ini"
             DESTINATION "${VARNEK_CONF_DIR}")
    endif()
    file(INSTALL "${VARNEK_PACKAGING_DIR}/varnek.logrotate"
         DESTINATION "${etc}/logrotate.d" RENAME varnek)
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnek)
set(CPACK_PACKAGE_VENDOR "VARNEK")
set(CPACK_PACKAGE_CONTACT "${VARNEK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Gateway between shop-floor data-collection terminals and a booking program
VARNEK accepts the connections of a shop floor's data-collection (BDE)
terminals on one TCP port, answers their log-ons, forwards their bookings
to the booking program and relays its answer, serves their download
requests, and keeps journals of every frame and reply. Once an hour it can
set the terminals' clocks and download their FEHL and GRUND files.
.
The package runs the gateway as the system user varnek under a sandboxed
systemd unit (not started until configured in /etc/varnek/varnek.ini), and
ships varnekctl to control and watch it, a timer that writes its counters
for a node exporter's textfile collector, and the test peers bdeterm and
bookingsim.")
# Installed below a staging root (DESTDIR) with the prefix /usr, so that the code above sees
# /usr and puts the configuration into /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the system user. setpriv (util-linux), which makes the folders as that user, is
# essential. The logrotate rule does nothing without logrotate; a host may rotate otherwise.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${VARNEK_PACKAGING_DIR}/debian/postinst;${VARNEK_PACKAGING_DIR}/debian/prerm;${VARNEK_PACKAGING_DIR}/debian/postrm;${VARNEK_PACKAGING_DIR}/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
