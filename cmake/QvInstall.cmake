# Installation: `cmake --install <build>` (DESTDIR is honoured). The files
# whose paths the programs have compiled in (QvPaths.h, made from the cache
# variables of the top-level CMakeLists.txt) are installed at exactly those
# paths, so an installed system finds them where it looks; the installation
# prefix moves only what no compiled-in path fixes: the BIN directory of the
# programs, the documents and (through QV_NLS_DIR's default) the catalogue.
# docs/installing.md lists every path.

include(GNUInstallDirs)

# Fixed paths that some branches add to the cache later; the same defaults
# until they do.
foreach(pair
    "QV_RESMGR_VRMF_FILE=/opt/zorqv/Quov/resmgr/vrmfFile"
    "QV_RESMGR_FULL_BIN=/opt/zorqv/Quov/resmgr/full/bin")
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} var)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${pair}" ${at} -1 value)
  if(NOT DEFINED ${var})
    set(${var} "${value}")
  endif()
endforeach()

# Relative to the installation prefix unless given as absolute paths.
set(QV_INSTALL_BIN_DIR "${CMAKE_INSTALL_BINDIR}" CACHE STRING
    "The BIN directory: daemons, commands and helpers")
set(QV_INSTALL_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/quov" CACHE STRING "The documents")

# The programs of the product, as far as this tree builds them. The
# set-user-id programs get the set-user-id bit (they take root themselves
# where they need it).
set(QV_PROGRAMS
  Quov_master Quov_resource_mgr Quov_region_mgr
  qvrq qvrstatus qvrconfig qvrctl qvrmovespool qvrclusterauth qvracctmrg
  qvuserproxy qvrunproxy qvspawn qvcheckpriv)
set(QV_SETUID_PROGRAMS Quov_master Quov_configurator qvrctl qvrmovespool qvracctmrg)
# The commands the master's full version report (-E) runs from their own
# directory.
set(QV_FULL_BIN_COMMANDS qvracctmrg qvrclusterauth qvrconfig qvrctl qvrmovespool qvrq qvrstatus)

set(qv_exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Two components: `runtime` (the programs, the version file, the master
# configuration file and the catalogue) and `doc` (the documents and the
# manual pages), e.g. `cmake --install build --component runtime --strip`.
# The programs go through install(TARGETS) so that --strip strips them.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

foreach(p ${QV_PROGRAMS})
  if(NOT TARGET ${p})
    continue()
  endif()
  set(perms ${qv_exec_perms})
  if(p IN_LIST QV_SETUID_PROGRAMS)
    list(APPEND perms SETUID)
  endif()
  install(TARGETS ${p} RUNTIME DESTINATION ${QV_INSTALL_BIN_DIR} PERMISSIONS ${perms} COMPONENT runtime)
  if(p IN_LIST QV_FULL_BIN_COMMANDS)
    install(TARGETS ${p} RUNTIME DESTINATION ${QV_RESMGR_FULL_BIN} PERMISSIONS ${perms} COMPONENT runtime)
  endif()
endforeach()

# qvspawn chooses its mode by its name: it is installed also as
# qvspawn.stdio and qvspawn.sshd, symbolic links beside it.
if(TARGET qvspawn)
  if(IS_ABSOLUTE "${QV_INSTALL_BIN_DIR}")
    set(qv_spawn_dir "${QV_INSTALL_BIN_DIR}")
  else()
    # The prefix of the installation run (cmake --install --prefix).
    set(qv_spawn_dir "\${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_BIN_DIR}")
  endif()
  install(CODE "
    foreach(qv_name qvspawn.stdio qvspawn.sshd)
      set(qv_link \"\$ENV{DESTDIR}${qv_spawn_dir}/\${qv_name}\")
      file(REMOVE \"\${qv_link}\")
      file(CREATE_LINK qvspawn \"\${qv_link}\" SYMBOLIC)
      message(STATUS \"Installing: \${qv_link} -> qvspawn\")
    endforeach()" COMPONENT runtime)
endif()

# The configurator is started by its full path. install(TARGETS) cannot
# rename, so a path whose name is not the program's own installs the file
# (unstripped) under that name.
if(TARGET Quov_configurator)
  get_filename_component(dir "${QV_CONFIGURATOR_PATH}" DIRECTORY)
  get_filename_component(name "${QV_CONFIGURATOR_PATH}" NAME)
  get_target_property(out Quov_configurator OUTPUT_NAME)
  if(NOT out)
    set(out Quov_configurator)
  endif()
  if(name STREQUAL out)
    install(TARGETS Quov_configurator RUNTIME DESTINATION ${dir} PERMISSIONS ${qv_exec_perms} SETUID
            COMPONENT runtime)
  else()
    install(PROGRAMS $<TARGET_FILE:Quov_configurator> DESTINATION ${dir} RENAME ${name}
            PERMISSIONS ${qv_exec_perms} SETUID COMPONENT runtime)
  endif()
endif()

# The resource manager's version file: its first line is the release the
# master compares with the scheduler's.
configure_file(${CMAKE_CURRENT_LIST_DIR}/vrmfFile.in ${CMAKE_BINARY_DIR}/generated/vrmfFile @ONLY)
get_filename_component(dir "${QV_RESMGR_VRMF_FILE}" DIRECTORY)
get_filename_component(name "${QV_RESMGR_VRMF_FILE}" NAME)
install(FILES ${CMAKE_BINARY_DIR}/generated/vrmfFile DESTINATION ${dir} RENAME ${name} COMPONENT runtime)

# The master configuration file is the administrator's: a first installation
# puts a minimal one there (the product's user and group; the configuration
# file is then the user's Quov_config), a later one never replaces it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/Quov.cfg.in ${CMAKE_BINARY_DIR}/generated/Quov.cfg.initial @ONLY)
install(CODE "
  set(qv_master \"\$ENV{DESTDIR}${QV_MASTER_CONFIG_FILE}\")
  if(EXISTS \"\${qv_master}\")
    message(STATUS \"Kept: \${qv_master}\")
  else()
    get_filename_component(qv_dir \"\${qv_master}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${qv_dir}\")
    configure_file(\"${CMAKE_BINARY_DIR}/generated/Quov.cfg.initial\" \"\${qv_master}\" COPYONLY)
    file(CHMOD \"\${qv_master}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS \"Installing: \${qv_master}\")
  endif()" COMPONENT runtime)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${QV_INSTALL_DOC_DIR} COMPONENT doc
        FILES_MATCHING PATTERN "*.md")
install(FILES ${CMAKE_SOURCE_DIR}/tools/qvsim/README.md DESTINATION ${QV_INSTALL_DOC_DIR} RENAME qvsim.md OPTIONAL
        COMPONENT doc)

# The manual pages of the commands, made from their reference
# (docs/commands.md), so the two never differ.
find_program(QV_PERL perl REQUIRED)
set(QV_MAN_BUILD ${CMAKE_BINARY_DIR}/man)
set(QV_MAN_PAGES ${QV_MAN_BUILD}/qvrstatus.1 ${QV_MAN_BUILD}/qvrq.1 ${QV_MAN_BUILD}/qvrctl.1 ${QV_MAN_BUILD}/qvrmovespool.1
  ${QV_MAN_BUILD}/qvrclusterauth.1 ${QV_MAN_BUILD}/qvracctmrg.1)
add_custom_command(OUTPUT ${QV_MAN_PAGES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_MAN_BUILD}
  COMMAND ${QV_PERL} ${CMAKE_CURRENT_LIST_DIR}/md2man.pl ${CMAKE_SOURCE_DIR}/docs/commands.md ${QV_MAN_BUILD}
          ${QV_RELEASE}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/commands.md ${CMAKE_CURRENT_LIST_DIR}/md2man.pl
  COMMENT "Making the manual pages from docs/commands.md")
add_custom_target(qv_man_pages ALL DEPENDS ${QV_MAN_PAGES})
install(FILES ${QV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT doc)
