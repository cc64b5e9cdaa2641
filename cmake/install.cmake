# Installation in the GNU directory layout: the two programs in the program
# folder, the libraries they load by name in a private library folder that
# their run path names (relative, so the tree can move), man pages, the
# service unit, its /etc/default arguments and an example scrape
# configuration. The service libraries (libqviosert.so, libqvioconf.so and
# their support libraries) belong to the agent-controller service's host
# program and are not installed here.
include(GNUInstallDirs)
set(SUITE_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/cadmeter)
set(SUITE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Folder of the systemd unit, relative to the prefix or absolute (Debian 12: /lib/systemd/system)")
if(CMAKE_INSTALL_DOCDIR STREQUAL "${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME}")
  set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/cadmeter)
endif()

file(RELATIVE_PATH private_from_bin ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${SUITE_PRIVATE_LIBDIR})
set_target_properties(Cadmeter cadmeter_exporter PROPERTIES INSTALL_RPATH "$ORIGIN/${private_from_bin}")

install(TARGETS Cadmeter cadmeter_exporter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS procsift qxc qxprom LIBRARY DESTINATION ${SUITE_PRIVATE_LIBDIR})
install(FILES man/Cadmeter.1 man/cadmeter_exporter.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

configure_file(exporter/cadmeter-exporter.service.in ${CMAKE_BINARY_DIR}/cadmeter-exporter.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cadmeter-exporter.service DESTINATION ${SUITE_SYSTEMD_UNIT_DIR})
install(FILES exporter/cadmeter-exporter.default DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default
        RENAME cadmeter-exporter)
install(FILES exporter/prometheus-scrape.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
