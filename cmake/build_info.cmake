# The suite's version, git revision and build date, for the programs'
# --version and the build-info series of libqxprom.so: a header in the build
# folder, cadmeter_build_info.h, made by build_info_write.cmake at every
# build and rewritten only when the version or the revision changed (so the
# date is when this revision was first built here, and nothing recompiles
# on a build of the same revision). Debian's builds set SOURCE_DATE_EPOCH,
# which CMake's timestamps follow: the package's date is its changelog's.
set(SUITE_BUILD_INFO_DIR ${CMAKE_BINARY_DIR}/generated)
set(SUITE_BUILD_INFO_HEADER ${SUITE_BUILD_INFO_DIR}/cadmeter_build_info.h)
add_custom_target(suite_build_info_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${SUITE_BUILD_INFO_HEADER}
          -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/build_info_write.cmake
  BYPRODUCTS ${SUITE_BUILD_INFO_HEADER}
  COMMENT "Build information (version, revision, date)"
  VERBATIM)
add_library(suite_build_info INTERFACE)
target_include_directories(suite_build_info INTERFACE ${SUITE_BUILD_INFO_DIR})
