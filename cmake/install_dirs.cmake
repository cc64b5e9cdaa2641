# Where an installed tree puts things (GNU layout), known before the folders
# are read: the exporter is told the way from its program folder to its
# private library folder, and cmake/install.cmake uses the same names.
include(GNUInstallDirs)
set(SUITE_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/cadmeter)
file(RELATIVE_PATH SUITE_PRIVATE_LIBDIR_FROM_BIN ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${SUITE_PRIVATE_LIBDIR})
