# Checks the systemd unit packaging/depot.service below SOURCE_DIR:
# - its ExecStopPost= step, run as systemd runs it after each way depot can end (the main
#   process's end in EXIT_CODE and EXIT_STATUS, each "$$" of the unit file read as "$"), writes
#   one line on standard error, where the journal takes it, after exit status 1 and nothing
#   after any other end;
# - with SYSTEMD_ANALYZE set, `systemd-analyze verify` reads the whole unit without a complaint
#   (its ExecStart pointed at the binary BINARY, since the installed path need not exist here).
# cmake -DSOURCE_DIR=... -DBINARY=... -DSTAGE=... [-DSYSTEMD_ANALYZE=...] -P unit_check.cmake

file(READ ${SOURCE_DIR}/packaging/depot.service unit)
if(NOT unit MATCHES "\n\\[Service\\]\n([^[]*\n)?ExecStopPost=([^\n]*)\n")
  message(FATAL_ERROR "the unit's [Service] section has no ExecStopPost= line:\n${unit}")
endif()
string(REPLACE "$$" "$" step "${CMAKE_MATCH_2}")

# EXIT_CODE EXIT_STATUS SERVICE_RESULT, and what the journal must show.
set(ends
    "exited|1|exit-code|exit status 1: the listener failed, most likely because TCP port 8080 is in use (ss -ltnp sport = :8080 shows by what)\n"
    "exited|0|success|"
    "exited|2|exit-code|"
    "killed|TERM|success|"
    "killed|PIPE|signal|"
    "dumped|SEGV|core-dump|")
foreach(end IN LISTS ends)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|([^|]*)\\|(.*)$" fields "${end}")
  set(code ${CMAKE_MATCH_1})
  set(status ${CMAKE_MATCH_2})
  set(result ${CMAKE_MATCH_3})
  set(expected "${CMAKE_MATCH_4}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env EXIT_CODE=${code} EXIT_STATUS=${status} SERVICE_RESULT=${result}
            /bin/sh -c "${step}"
    RESULT_VARIABLE exit OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT exit EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL expected)
    message(FATAL_ERROR "ExecStopPost= after ${code} ${status}: exit ${exit}, standard output "
                        "\"${out}\", standard error \"${err}\"; expected standard error \"${expected}\"")
  endif()
endforeach()

if(SYSTEMD_ANALYZE)
  file(REMOVE_RECURSE ${STAGE})
  string(REPLACE "\nExecStart=/usr/bin/depot\n" "\nExecStart=${BINARY}\n" local "${unit}")
  file(WRITE ${STAGE}/depot.service "${local}")
  execute_process(
    COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${STAGE}/depot.service
    RESULT_VARIABLE exit OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT exit EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify depot.service: exit ${exit}\n${out}${err}")
  endif()
endif()
