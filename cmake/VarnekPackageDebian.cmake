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
install(FILES ${VARNEK_PACKAGING_DIR}/varnek.sysusers DESTINATION lib/sysusers.d
        RENAME varnek.conf)
install(FILES ${VARNEK_PACKAGING_DIR}/varnek.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME varnek.conf)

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
set(CPACK_PACKAGE_CONTACT "VARNEK maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Gateway between shop-floor data-collection terminals and a booking program")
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
