# Installation in the GNU directory layout: the two programs in the program
# folder, the libraries they load in a private library folder (Cadmeter
# finds its default names there through a relative run path, so the tree
# can move; cadmeter_exporter loads them by full path from its own folder),
# man pages, the service unit, its /etc/default arguments and an example
# scrape configuration (folders: cmake/install_dirs.cmake). The service
# libraries (libqviosert.so, libqvioconf.so and their support libraries)
# belong to the agent-controller service's host program and are not
# installed here.
set(SUITE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Folder of the systemd unit, relative to the prefix or absolute (Debian 12: /lib/systemd/system)")
if(CMAKE_INSTALL_DOCDIR STREQUAL "${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME}")
  set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/cadmeter)
endif()

set_target_properties(Cadmeter PROPERTIES INSTALL_RPATH "$ORIGIN/${SUITE_PRIVATE_LIBDIR_FROM_BIN}")

install(TARGETS Cadmeter cadmeter_exporter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS procsift qxc qxprom LIBRARY DESTINATION ${SUITE_PRIVATE_LIBDIR})
install(FILES man/Cadmeter.1 man/cadmeter_exporter.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

configure_file(exporter/cadmeter-exporter.service.in ${CMAKE_BINARY_DIR}/cadmeter-exporter.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cadmeter-exporter.service DESTINATION ${SUITE_SYSTEMD_UNIT_DIR})
install(FILES exporter/cadmeter-exporter.default DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default
        RENAME cadmeter-exporter)
install(FILES exporter/prometheus-scrape.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
