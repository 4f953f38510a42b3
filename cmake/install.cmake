# What `cmake --install` puts where: the commands, their man pages and bash
# completion, the service unit, and the sample rule and control files. Paths
# are relative to the install prefix (/usr for the package, /usr/local by
# hand), in the layout a Debian system expects.
include(GNUInstallDirs)

set(VESKORIN_COMPLETIONDIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(VESKORIN_UNITDIR lib/systemd/system)
set(VESKORIN_EXAMPLEDIR ${CMAKE_INSTALL_DOCDIR}/examples)
# The service's files of /etc/veskorin/, from dist/etc/.
set(VESKORIN_CONFFILES veskorind.env rules.txt start.ctl names)

# Man pages: scdoc sources turned into roff at build time, and compressed as
# Debian's policy asks of installed pages. Both pages are built with the
# tools, and each is installed with its command. A machine without scdoc
# builds everything else and installs no pages.
find_program(VESKORIN_SCDOC scdoc)

# veskorin_man_page(NAME SECTION): builds man/NAME.SECTION and its .gz from
# docs/man/NAME.SECTION.scd, with @VERSION@ as the project's version.
function(veskorin_man_page name section)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${name}.${section}.scd)
  set(page ${PROJECT_BINARY_DIR}/man/${name}.${section})
  add_custom_command(
    OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "sed \"s/@VERSION@/$0/\" \"$1\" | \"$2\" > \"$3\" && gzip -9nc \"$3\" > \"$3.gz\""
            ${PROJECT_VERSION} ${source} ${VESKORIN_SCDOC} ${page}
    DEPENDS ${source}
    COMMENT "Man page ${name}(${section})"
    VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${page} ${page}.gz)
endfunction()

if(TARGET veskorin)
  install(TARGETS veskorin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/completion/veskorin DESTINATION ${VESKORIN_COMPLETIONDIR})
  # The example, capture too, so that the man pages' replay examples run
  # as written; and README, which the daemon's warnings point to.
  install(FILES ${PROJECT_SOURCE_DIR}/examples/rules.txt ${PROJECT_SOURCE_DIR}/examples/control.txt
                ${PROJECT_SOURCE_DIR}/examples/capture.pcap DESTINATION ${VESKORIN_EXAMPLEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(VESKORIN_SCDOC)
    veskorin_man_page(veskorin 1)
    veskorin_man_page(veskorind 8)
    install(FILES ${PROJECT_BINARY_DIR}/man/veskorin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

if(TARGET veskorind)
  install(TARGETS veskorind RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/completion/veskorind DESTINATION ${VESKORIN_COMPLETIONDIR})
  if(VESKORIN_SCDOC)
    install(FILES ${PROJECT_BINARY_DIR}/man/veskorind.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  endif()
endif()

if(TARGET veskorin-bridge)
  install(TARGETS veskorin-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/completion/veskorin-bridge
          DESTINATION ${VESKORIN_COMPLETIONDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/dist/veskorin-bridge.service DESTINATION ${VESKORIN_UNITDIR})
  if(VESKORIN_SCDOC)
    veskorin_man_page(veskorin-bridge 8)
    install(FILES ${PROJECT_BINARY_DIR}/man/veskorin-bridge.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  endif()
endif()

# The unit is installed, never enabled: the queue rule that sends packets to
# the daemon is the administrator's to add, and so is the choice to start it.
# Its commands are those that this install puts under its prefix.
if(TARGET veskorind AND EXISTS ${PROJECT_SOURCE_DIR}/dist/veskorind.service.in)
  configure_file(${PROJECT_SOURCE_DIR}/dist/veskorind.service.in
                 ${PROJECT_BINARY_DIR}/dist/veskorind.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/dist/veskorind.service DESTINATION ${VESKORIN_UNITDIR})
  # The samples the unit names, for /etc/veskorin/, and the queue rule.
  install(FILES ${PROJECT_SOURCE_DIR}/dist/rules.txt ${PROJECT_SOURCE_DIR}/dist/start.ctl
                ${PROJECT_SOURCE_DIR}/dist/queue.nft DESTINATION ${VESKORIN_EXAMPLEDIR}/service)
  # The files of /etc/veskorin/ that the operator edits, as the unit names
  # them whatever the prefix: the daemon's options, rules, start lists and
  # names, each commented out. An install keeps a file that is already
  # there, as the package keeps them (its conffiles).
  foreach(file ${VESKORIN_CONFFILES})
    install(CODE "
      if(EXISTS \"\$ENV{DESTDIR}/etc/veskorin/${file}\")
        message(STATUS \"Kept: \$ENV{DESTDIR}/etc/veskorin/${file}\")
      else()
        file(INSTALL DESTINATION /etc/veskorin TYPE FILE
             FILES ${PROJECT_SOURCE_DIR}/dist/etc/${file})
      endif()")
  endforeach()
endif()

if(TARGET veskorin AND NOT VESKORIN_SCDOC)
  message(WARNING "scdoc not found: the man pages are neither built nor installed")
endif()

if(TARGET veskorin)
  include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/package ${PROJECT_BINARY_DIR}/tests/package)
endif()
