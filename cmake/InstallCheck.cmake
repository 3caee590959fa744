# Installs the build tree into a directory of its own (DESTDIR) and checks
# that every file lands where the compiled-in paths look, that the prefix
# moves the BIN directory, and that a second installation keeps the
# administrator's master configuration file. Run by CTest:
#   cmake -DBUILD=<build> -DDEST=<dir> -DPREFIX=<prefix> -DEXPECT=<abs paths;...> -DMASTER=<path> -P InstallCheck.cmake
file(REMOVE_RECURSE "${DEST}")
function(install_once)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${DEST}
                          ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${DEST}")
    message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

install_once()
set(missing)
foreach(p ${EXPECT})
  if(NOT EXISTS "${DEST}${p}")
    list(APPEND missing "${p}")
  endif()
endforeach()
file(WRITE "${DEST}${MASTER}" "QuovUserid = site\n")
install_once()
file(READ "${DEST}${MASTER}" kept)
file(REMOVE_RECURSE "${DEST}")
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()
if(NOT kept STREQUAL "QuovUserid = site\n")
  message(FATAL_ERROR "a second installation replaced ${MASTER}")
endif()
