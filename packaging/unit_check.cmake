# Checks the systemd unit packaging/depot.service below SOURCE_DIR:
# - its ExecStopPost= step, run as systemd runs it after each way depot can end (the main
#   process's end in EXIT_CODE and EXIT_STATUS, each "$$" of the unit file read as "$"), writes
#   one line on standard error, where the journal takes it, after exit status 1 and nothing
#   after any other end;
# - with SYSTEMD_ANALYZE set, `systemd-analyze verify` reads the whole unit without a complaint
#   (its ExecStart pointed at the binary BINARY, since the installed path need not exist here),
#   and its SystemCallFilter= lets io_uring's three calls through, as the README says: depot then
#   picks its engine in the unit as it does anywhere else.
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

# The calls of a filter set as this systemd defines it, nested sets resolved: into `out`.
function(calls_of set out)
  execute_process(COMMAND ${SYSTEMD_ANALYZE} syscall-filter --no-pager ${set}
                  RESULT_VARIABLE exit OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT exit EQUAL 0)
    message(FATAL_ERROR "systemd-analyze syscall-filter ${set}: exit ${exit}\n${err}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(calls)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" entry)
    if(entry STREQUAL "" OR entry MATCHES "^#" OR entry STREQUAL set)
      continue()
    elseif(entry MATCHES "^@")
      calls_of(${entry} nested)
      list(APPEND calls ${nested})
    else()
      list(APPEND calls ${entry})
    endif()
  endforeach()
  set(${out} ${calls} PARENT_SCOPE)
endfunction()

if(SYSTEMD_ANALYZE)
  cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
  # Allowed: the sets of the lines without "~"; refused: those of the lines with it.
  string(REGEX MATCHALL "\nSystemCallFilter=[^\n]*" filters "${unit}")
  set(allowed)
  set(refused)
  foreach(filter IN LISTS filters)
    string(REGEX REPLACE "^\nSystemCallFilter=" "" sets "${filter}")
    set(into allowed)
    if(sets MATCHES "^~")
      string(SUBSTRING "${sets}" 1 -1 sets)
      set(into refused)
    endif()
    separate_arguments(sets UNIX_COMMAND "${sets}")
    foreach(set IN LISTS sets)
      if(set MATCHES "^@")
        calls_of(${set} calls)
      else()
        set(calls ${set})
      endif()
      list(APPEND ${into} ${calls})
    endforeach()
  endforeach()
  foreach(call io_uring_setup io_uring_enter io_uring_register)
    if(NOT call IN_LIST allowed OR call IN_LIST refused)
      message(FATAL_ERROR "the unit's SystemCallFilter= refuses ${call}, so depot never takes io_uring "
                          "under it; the README says otherwise")
    endif()
  endforeach()
endif()
