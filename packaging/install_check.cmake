# Installs the build tree at BUILD_DIR below STAGE with the prefix /opt/depot and checks what lands
# there: the binary, the compressed manual page, and the unit, whose ExecStart must name the
# installed binary while every other line stays as written, and it must restart depot after a
# failure and after a death by SIGPIPE, which systemd otherwise counts as a clean stop. With GROFF set, the manual page must
# also format without a single warning.
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DSTAGE=... [-DGROFF=...] -P install_check.cmake

set(prefix /opt/depot)
file(REMOVE_RECURSE ${STAGE})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

foreach(file bin/depot share/man/man1/depot.1.gz lib/systemd/system/depot.service)
  if(NOT EXISTS ${STAGE}${prefix}/${file})
    message(FATAL_ERROR "not installed: ${prefix}/${file}")
  endif()
endforeach()

file(READ ${SOURCE_DIR}/packaging/depot.service written)
file(READ ${STAGE}${prefix}/lib/systemd/system/depot.service installed)
string(REPLACE "\nExecStart=${prefix}/bin/depot\n" "\nExecStart=/usr/bin/depot\n" restored "${installed}")
if(restored STREQUAL installed OR NOT restored STREQUAL written)
  message(FATAL_ERROR "the installed unit should differ from packaging/depot.service only in "
                      "ExecStart=${prefix}/bin/depot:\n${installed}")
endif()

foreach(line "Restart=on-failure" "RestartForceExitStatus=SIGPIPE")
  if(NOT installed MATCHES "\n\\[Service\\]\n([^[]*\n)?${line}\n")
    message(FATAL_ERROR "the unit's [Service] section lacks ${line}:\n${installed}")
  endif()
endforeach()

if(GROFF)
  execute_process(
    COMMAND ${GROFF} -ww -man -z ${SOURCE_DIR}/packaging/depot.1
    RESULT_VARIABLE result ERROR_VARIABLE warnings)
  if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "depot.1 does not format cleanly:\n${warnings}")
  endif()
endif()
