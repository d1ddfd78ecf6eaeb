# What `cmake --install` puts where, and the packages `cpack` makes from it:
# a .deb on Linux, a .zip in the Windows build.

set(USRRESET_MAINTAINER "usrreset developers <usrreset@example.org>" CACHE STRING
    "The .deb's Maintainer, and the changelog's: set your own address when you publish")
set(man_page ${PROJECT_SOURCE_DIR}/man/usrreset.1)

if(WIN32)
  # The program and its documents side by side, the manual page rendered as
  # text, since Windows has no man; every text with the CR LF line ends that
  # Notepad and TYPE expect.
  find_program(GROFF groff)
  install(TARGETS usrreset RUNTIME DESTINATION .)
  foreach(text README.md LICENSE)
    set(to ${CMAKE_BINARY_DIR}/crlf/${text})
    add_custom_command(OUTPUT ${to}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/crlf
      COMMAND sh -c "sed 's/$/\\r/' \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/${text} ${to}
      DEPENDS ${PROJECT_SOURCE_DIR}/${text} VERBATIM)
    list(APPEND crlf_texts ${to})
  endforeach()
  add_custom_target(crlf_texts ALL DEPENDS ${crlf_texts})
  install(FILES ${CMAKE_BINARY_DIR}/crlf/README.md DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/crlf/LICENSE DESTINATION . RENAME LICENSE.txt)
  if(GROFF)
    set(man_text ${CMAKE_BINARY_DIR}/usrreset.txt)
    add_custom_command(OUTPUT ${man_text}
      COMMAND sh -c "\"$0\" -man -Tascii -P-cbou \"$1\" | sed 's/$/\\r/' > \"$2\""
              ${GROFF} ${man_page} ${man_text}
      DEPENDS ${man_page} VERBATIM)
    add_custom_target(man_text ALL DEPENDS ${man_text})
    install(FILES ${man_text} DESTINATION .)
  else()
    install(CODE "message(FATAL_ERROR \"The .zip needs groff to render the manual page (apt-get install groff-base)\")")
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
else()
  include(GNUInstallDirs)
  # Debian ships manual pages and changelogs compressed, without timestamps.
  set(man_gz ${CMAKE_BINARY_DIR}/usrreset.1.gz)
  set(changelog ${CMAKE_BINARY_DIR}/changelog)
  configure_file(packaging/changelog.in ${changelog} @ONLY)
  add_custom_command(OUTPUT ${man_gz} ${changelog}.gz
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\" && gzip -9n < \"$2\" > \"$3\""
            ${man_page} ${man_gz} ${changelog} ${changelog}.gz
    DEPENDS ${man_page} ${changelog} VERBATIM)
  add_custom_target(docs ALL DEPENDS ${man_gz} ${changelog}.gz)
  install(TARGETS usrreset RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md packaging/copyright ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The systemd units of a scheduled run, neither enabled. The service
  # names the program where this install puts it, which cpack decides.
  set(service usrreset@.service)
  install(CODE "set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
                configure_file(\"${PROJECT_SOURCE_DIR}/packaging/${service}.in\"
                               \"${CMAKE_BINARY_DIR}/${service}\" @ONLY)")
  install(FILES ${CMAKE_BINARY_DIR}/${service} packaging/usrreset@.timer
          DESTINATION lib/systemd/system)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "usrreset works on BRINDLEX.USR, a user file of fixed 110-byte records in the
current directory. It saves the file as BRINDLEX.OLD and rewrites it with
each record's 32-byte reset block cleared, unless the record's keep mark
holds two blanks, and ends with a one-line report and an exit status. The
new user file is written from the user file itself; the backup is put in
place only after the check that the user file was not changed meanwhile.
Whatever fails, the user file is left either as it was or completely
rewritten.")
  # What removes an instance's timer and service with the package; the
  # scripts are executable in the source, as dpkg wants them.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
                                         ${PROJECT_SOURCE_DIR}/packaging/prerm
                                         ${PROJECT_SOURCE_DIR}/packaging/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # cpack reads this as it makes each package.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_checks.cmake)
endif()

set(CPACK_PACKAGE_NAME usrreset)
set(CPACK_PACKAGE_VENDOR "usrreset developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back up a user file and clear the reset block of its records")
set(CPACK_PACKAGE_CONTACT ${USRRESET_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)
