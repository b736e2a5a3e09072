# Builds the Debian packages of the build tree at BUILD_DIR below STAGE and checks that the
# binary's debug information ships apart from it, where a failure report looks for it: depot
# carries no debug sections, and depot-dbgsym holds them as
# /usr/lib/debug/.build-id/<first two hex digits>/<the rest>.debug, named by the binary's build id.
# cmake -DCPACK=... -DBUILD_DIR=... -DSTAGE=... -P debug_package_check.cmake

file(REMOVE_RECURSE ${STAGE})
execute_process(
  COMMAND ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${STAGE}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${result}\n${output}")
endif()

file(GLOB package ${STAGE}/depot_*.deb)
file(GLOB debug_package ${STAGE}/depot-dbgsym_*.ddeb)
list(LENGTH package packages)
list(LENGTH debug_package debug_packages)
if(NOT packages EQUAL 1 OR NOT debug_packages EQUAL 1)
  message(FATAL_ERROR "expected one package and one debug package, got: ${package} ${debug_package}")
endif()

# Both unpacked into one root, as installing both lays them out.
set(root ${STAGE}/root)
foreach(deb ${package} ${debug_package})
  execute_process(COMMAND dpkg-deb -x ${deb} ${root} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -x ${deb} failed: ${result}")
  endif()
endforeach()

function(read_elf flag file out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C readelf ${flag} ${file}
                  RESULT_VARIABLE result OUTPUT_VARIABLE text)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf ${flag} ${file} failed: ${result}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(binary ${root}/usr/bin/depot)
read_elf(-n ${binary} notes)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "usr/bin/depot has no build id")
endif()
set(debug_file ${root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
if(NOT EXISTS ${debug_file})
  message(FATAL_ERROR "the debug package has no usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
endif()

read_elf(-S ${binary} binary_sections)
if(binary_sections MATCHES "\\.debug_(info|line)")
  message(FATAL_ERROR "usr/bin/depot still carries its debug information")
endif()
read_elf(-S ${debug_file} debug_sections)
if(NOT debug_sections MATCHES "\\.debug_info" OR NOT debug_sections MATCHES "\\.debug_line")
  message(FATAL_ERROR "the debug file has no line information:\n${debug_sections}")
endif()

execute_process(COMMAND dpkg-deb -f ${debug_package} Package Depends OUTPUT_VARIABLE control)
if(NOT control MATCHES "Package: depot-dbgsym\nDepends: depot \\(= ")
  message(FATAL_ERROR "the debug package should be depot-dbgsym and depend on this depot:\n${control}")
endif()
