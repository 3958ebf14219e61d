# Writes the build's version header (cmake/version.h.in) at build time, so
# that the revision follows every commit without a new configure. Run as
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DQUORLE_VERSION=... -P version.cmake
# The file is rewritten only when its content changes, so an unchanged
# revision rebuilds nothing.
#
# The revision: the commit of SOURCE_DIR when it is a git checkout; else the
# first line of SOURCE_DIR/REVISION when a packaging step left one there;
# else "unknown".
set(QUORLE_REVISION "unknown")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    set(QUORLE_REVISION ${rev})
  endif()
endif()
if(QUORLE_REVISION STREQUAL "unknown" AND EXISTS ${SOURCE_DIR}/REVISION)
  file(STRINGS ${SOURCE_DIR}/REVISION rev LIMIT_COUNT 1 REGEX "^[0-9a-f]+$")
  if(rev)
    set(QUORLE_REVISION ${rev})
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${OUTPUT} @ONLY)
