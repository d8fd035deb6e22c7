# Install rules and packages: a Debian package on Linux, a zip on Windows.
# The version comes from the project() call alone.

string(TIMESTAMP COLLECT_YEAR "%Y")
if(WIN32)
  install(TARGETS collect RUNTIME DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . RENAME README.txt)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "collect-${PROJECT_VERSION}-windows-x86_64")
else()
  include(GNUInstallDirs)
  install(TARGETS collect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/collect.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME collect)

  # The manual page, with the version filled in; the Debian package wants it
  # compressed, with a copyright file and changelog beside it.
  option(COLLECT_DEBIAN_LAYOUT "Install as the Debian package lays files out" OFF)
  configure_file(${CMAKE_SOURCE_DIR}/doc/collect.1 ${CMAKE_BINARY_DIR}/collect.1 @ONLY)
  if(COLLECT_DEBIAN_LAYOUT)
    set(COLLECT_DOC_FILES ${CMAKE_BINARY_DIR}/collect.1.gz ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/changelog @ONLY)
    add_custom_command(
      OUTPUT ${COLLECT_DOC_FILES}
      COMMAND gzip -9 -n -f -k ${CMAKE_BINARY_DIR}/collect.1
      COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.Debian.gz
      DEPENDS ${CMAKE_BINARY_DIR}/collect.1 ${CMAKE_BINARY_DIR}/changelog
      COMMENT "Compressing the manual page and changelog")
    add_custom_target(collect_docs ALL DEPENDS ${COLLECT_DOC_FILES})
    install(FILES ${CMAKE_BINARY_DIR}/collect.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME collect)
  else()
    install(FILES ${CMAKE_BINARY_DIR}/collect.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.invalid/collect")
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "collect developers <collect@example.invalid>")
endif()

set(CPACK_PACKAGE_NAME collect)
set(CPACK_PACKAGE_VENDOR "collect developers")
set(CPACK_PACKAGE_CONTACT "collect developers <collect@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gather the text files of a directory tree into one file")
set(CPACK_PACKAGE_DESCRIPTION
    "collect walks a directory tree, picks every file whose extension is listed\n"
    "and writes their text one after another into one bundle file, each under\n"
    "a header with the file's canonical path. Output is byte-exact, every\n"
    "failure is reported with what the bundle kept, and nothing is lost.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
