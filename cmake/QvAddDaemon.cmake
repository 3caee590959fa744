# qv_add_daemon(<program>
#               [TEST_LIBS <library>...]
#               [TEST_DEPENDS <target>...]
#               [TEST_DEFINITIONS <definition>...]
#               [EXCLUDE <source>...] [CORE_LIBS <library>...])
#
# The build of a daemon, called from its program folder's CMakeLists.txt. The
# folder holds the daemon's classes and its main.cpp; its name <dir> names
# what is made:
#
#   <dir>_core        a static library of every .cpp of the folder but
#                     main.cpp and the EXCLUDE sources (which the caller builds
#                     into a library of their own), with the folder as its
#                     public include folder, linking the CORE_LIBS and the core
#                     library (qvrapi), so that the tests can link the
#                     daemon's classes;
#   <program>         the program: main.cpp and <dir>_core;
#   qvtest_<dir>      what the test programs under tests/unit/<dir> and
#                     tests/system/<dir> link (tests/CMakeLists.txt):
#                     <dir>_core and the TEST_LIBS (stand-in peers). Every
#                     such test program is built after <program> and the
#                     TEST_DEPENDS, the programs its system tests start, and
#                     is compiled with the TEST_DEFINITIONS (for instance
#                     the paths of those programs, "NAME=$<TARGET_FILE:...>").
#
# Two daemons may define classes of the same name: their libraries never meet
# in one link, and a test program links the qvtest_<dir> of one daemon only.
function(qv_add_daemon program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TEST_LIBS;TEST_DEPENDS;TEST_DEFINITIONS;EXCLUDE;CORE_LIBS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qv_add_daemon(${program}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(name ${dir} NAME)
  if(NOT EXISTS ${dir}/main.cpp)
    message(FATAL_ERROR "qv_add_daemon(${program}): ${dir} has no main.cpp")
  endif()

  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(REMOVE_ITEM sources ${dir}/main.cpp)
  foreach(source IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources ${dir}/${source})
  endforeach()
  add_library(${name}_core STATIC ${sources})
  target_include_directories(${name}_core PUBLIC ${dir})
  target_link_libraries(${name}_core PUBLIC ${arg_CORE_LIBS} qvrapi)

  add_executable(${program} ${dir}/main.cpp)
  target_link_libraries(${program} PRIVATE ${name}_core qvrapi)

  add_library(qvtest_${name} INTERFACE)
  target_link_libraries(qvtest_${name} INTERFACE ${name}_core ${arg_TEST_LIBS})
  add_dependencies(qvtest_${name} ${program} ${arg_TEST_DEPENDS})
  if(arg_TEST_DEFINITIONS)
    target_compile_definitions(qvtest_${name} INTERFACE ${arg_TEST_DEFINITIONS})
  endif()
endfunction()
