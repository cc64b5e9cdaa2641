# cmake -DSOURCE_DIR=... -DOUT=... -DVERSION=... -P build_info_write.cmake
# Writes OUT with the version, the source tree's git revision ("unknown"
# outside a git checkout, as in a tarball) and the build date (UTC).
set(revision unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Only the checkout of this very tree: a tree copied into a folder of
  # some other repository must not take that one's revision.
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc2 ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND rc2 EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    get_filename_component(top "${top}" REALPATH)
    get_filename_component(src "${SOURCE_DIR}" REALPATH)
    if(top STREQUAL src)
      set(revision ${out})
    endif()
  endif()
endif()

set(key "version ${VERSION} revision ${revision}")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} old REGEX "^// version ")
  if(old STREQUAL "// ${key}")
    return()
  endif()
endif()
# Prometheus's own build-info form: 20060102-15:04:05.
string(TIMESTAMP date "%Y%m%d-%H:%M:%S" UTC)
file(WRITE ${OUT}.tmp "// ${key}
// Made by cmake/build_info_write.cmake; not to be edited.
#ifndef CADMETER_BUILD_INFO_H
#define CADMETER_BUILD_INFO_H
#define CADMETER_VERSION \"${VERSION}\"
#define CADMETER_REVISION \"${revision}\"
#define CADMETER_BUILD_DATE \"${date}\"
#endif
")
file(RENAME ${OUT}.tmp ${OUT})
