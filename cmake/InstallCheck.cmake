# Installs the build tree into a directory of its own (DESTDIR) and checks
# that every file lands where the compiled-in paths look, that the prefix
# moves the BIN directory, that --strip strips the programs and keeps the
# set-user-id bit, that the manual pages are found under the prefix, that a
# component installs only its own files, and that a second installation
# keeps the administrator's master configuration file. Run by CTest:
#   cmake -DBUILD=<build> -DDEST=<dir> -DPREFIX=<prefix> -DEXPECT=<abs paths;...> -DMASTER=<path>
#         -DSETUID=<abs paths;...> -DSTRIPPED=<abs paths;...> -DDOCS=<abs paths;...>
#         [-DREADELF=<readelf>] [-DMAN=<man>] -P InstallCheck.cmake
file(REMOVE_RECURSE "${DEST}")
set(problems)
function(install_into dest)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${dest}
                          ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${DEST}")
    message(FATAL_ERROR "cmake --install ${ARGN} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()
macro(problem text)
  list(APPEND problems "${text}")
endmacro()

install_into(${DEST}/all --strip)
foreach(p ${EXPECT} ${SETUID} ${STRIPPED} ${DOCS})
  if(NOT EXISTS "${DEST}/all${p}")
    problem("not installed: ${p}")
  endif()
endforeach()
foreach(p ${SETUID})
  execute_process(COMMAND test -u "${DEST}/all${p}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    problem("not set-user-id: ${p}")
  endif()
endforeach()
if(READELF)
  foreach(p ${STRIPPED})
    execute_process(COMMAND ${READELF} -S "${DEST}/all${p}" OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR sections MATCHES "\\.symtab|\\.debug_info")
      problem("not stripped by --strip: ${p}")
    endif()
  endforeach()
endif()
if(MAN)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPATH=${DEST}/all${PREFIX}/share/man ${MAN} -w qvrstatus
                  OUTPUT_VARIABLE found RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT found MATCHES "qvrstatus\\.1")
    problem("man does not find qvrstatus under ${PREFIX}/share/man")
  endif()
endif()

# A second installation keeps the administrator's file.
file(WRITE "${DEST}/all${MASTER}" "QuovUserid = site\n")
install_into(${DEST}/all)
file(READ "${DEST}/all${MASTER}" kept)
if(NOT kept STREQUAL "QuovUserid = site\n")
  problem("a second installation replaced ${MASTER}")
endif()

# Components: the documents without the programs, and the other way round.
install_into(${DEST}/doc --component doc)
install_into(${DEST}/runtime --component runtime)
foreach(p ${DOCS})
  if(NOT EXISTS "${DEST}/doc${p}")
    problem("--component doc did not install ${p}")
  endif()
  if(EXISTS "${DEST}/runtime${p}")
    problem("--component runtime installed ${p}")
  endif()
endforeach()
foreach(p ${STRIPPED} ${SETUID})
  if(EXISTS "${DEST}/doc${p}")
    problem("--component doc installed ${p}")
  endif()
  if(NOT EXISTS "${DEST}/runtime${p}")
    problem("--component runtime did not install ${p}")
  endif()
endforeach()

file(REMOVE_RECURSE "${DEST}")
if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "the installation:\n  ${problems}")
endif()
