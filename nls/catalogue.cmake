# The message catalogue: extract.pl collects every catalogue call's set, number
# and default text from the program and library sources into quov.msg, and
# gencat makes quov.cat of it, both in this directory of the build tree (the
# QV_BUILD_NLS_DIR of QvPaths.h). The core library depends on the target, so
# every program and test that links it is built after the catalogue.

find_program(QV_GENCAT gencat REQUIRED)
find_program(QV_PERL perl REQUIRED)

set(QV_NLS_BUILD ${CMAKE_CURRENT_BINARY_DIR})
set(QV_NLS_SOURCES)
foreach(dir lib db resmgr master regmgr configurator commands schedd starter tools)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir})
    file(GLOB_RECURSE s CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.cc
      ${CMAKE_SOURCE_DIR}/${dir}/*.c ${CMAKE_SOURCE_DIR}/${dir}/*.h ${CMAKE_SOURCE_DIR}/${dir}/*.hpp)
    list(APPEND QV_NLS_SOURCES ${s})
  endif()
endforeach()
list(SORT QV_NLS_SOURCES)

# The file list goes through a file: the command line would grow with the sources.
string(JOIN "\n" QV_NLS_SOURCE_LIST ${QV_NLS_SOURCES})
file(GENERATE OUTPUT ${QV_NLS_BUILD}/sources.txt CONTENT "${QV_NLS_SOURCE_LIST}\n")

add_custom_command(
  OUTPUT ${QV_NLS_BUILD}/quov.msg
  COMMAND ${QV_PERL} ${CMAKE_CURRENT_SOURCE_DIR}/extract.pl
          -o ${QV_NLS_BUILD}/quov.msg -r ${CMAKE_SOURCE_DIR} -l ${QV_NLS_BUILD}/sources.txt
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/extract.pl ${QV_NLS_SOURCES} ${QV_NLS_BUILD}/sources.txt
  COMMENT "Collecting the catalogue messages into nls/quov.msg"
  VERBATIM)

add_custom_command(
  OUTPUT ${QV_NLS_BUILD}/quov.cat
  COMMAND ${QV_GENCAT} --new -o ${QV_NLS_BUILD}/quov.cat.new ${QV_NLS_BUILD}/quov.msg
  COMMAND ${CMAKE_COMMAND} -E rename ${QV_NLS_BUILD}/quov.cat.new ${QV_NLS_BUILD}/quov.cat
  DEPENDS ${QV_NLS_BUILD}/quov.msg
  COMMENT "Building the message catalogue nls/quov.cat"
  VERBATIM)

add_custom_target(quov_catalogue ALL DEPENDS ${QV_NLS_BUILD}/quov.cat)
if(TARGET qv_util)
  add_dependencies(qv_util quov_catalogue)
endif()
if(TARGET qvrapi)
  add_dependencies(qvrapi quov_catalogue)
endif()
if(TARGET qvapi)
  add_dependencies(qvapi quov_catalogue)
endif()

install(FILES ${QV_NLS_BUILD}/quov.cat DESTINATION ${QV_NLS_DIR} COMPONENT runtime)
