# Install rules and packages: a Debian package on Linux, a zip on Windows.
# The version comes from the project() call alone.

string(TIMESTAMP COLLECT_YEAR "%Y")
if(WIN32)
  # The zip holds the programs at its top, beside their README and licence.
  set(COLLECT_PROGRAM_DIR .)
else()
  include(GNUInstallDirs)
  set(COLLECT_PROGRAM_DIR ${CMAKE_INSTALL_BINDIR})
endif()

# The programs, one line each: another is one more line like this one (and
# its manual page one more name in COLLECT_MANUAL_PAGES below). The Debian
# package strips every program it holds.
install(TARGETS collect RUNTIME DESTINATION ${COLLECT_PROGRAM_DIR})
install(TARGETS collect-diagnose RUNTIME DESTINATION ${COLLECT_PROGRAM_DIR})

if(WIN32)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . RENAME README.txt)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "collect-${PROJECT_VERSION}-windows-x86_64")
else()
  option(COLLECT_DEBIAN_LAYOUT "Install as the Debian package lays files out" OFF)

  # Completions for bash, zsh and fish. Debian's zsh looks for a package's
  # in vendor-completions, and for a local one's in site-functions.
  if(COLLECT_DEBIAN_LAYOUT)
    set(COLLECT_ZSH_COMPLETIONS ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  else()
    set(COLLECT_ZSH_COMPLETIONS ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  endif()
  # bash and fish find a command's completion by its name: both programs'
  # are in one file, installed under each name.
  foreach(program collect collect-diagnose)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/collect.bash-completion
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/collect.fish-completion
            DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d RENAME ${program}.fish)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/collect.zsh-completion
          DESTINATION ${COLLECT_ZSH_COMPLETIONS} RENAME _collect)

  # The manual pages (doc/NAME.1 for each name listed), with the version and
  # the installed README's path filled in, and the README they name in the
  # documents' directory. The Debian package wants the pages and large
  # documents compressed, and there a copyright file (which holds the
  # licence) and a changelog.
  set(COLLECT_MANUAL_PAGES collect collect-diagnose)
  if(COLLECT_DEBIAN_LAYOUT)
    set(COLLECT_README ${CMAKE_INSTALL_FULL_DOCDIR}/README.md.gz)
    set(COLLECT_DOC_FILES ${CMAKE_BINARY_DIR}/README.md.gz ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
    set(COLLECT_GZIP_PAGES)
    set(COLLECT_PAGES)
    foreach(page IN LISTS COLLECT_MANUAL_PAGES)
      configure_file(${CMAKE_SOURCE_DIR}/doc/${page}.1 ${CMAKE_BINARY_DIR}/${page}.1 @ONLY)
      list(APPEND COLLECT_PAGES ${CMAKE_BINARY_DIR}/${page}.1)
      list(APPEND COLLECT_DOC_FILES ${CMAKE_BINARY_DIR}/${page}.1.gz)
      list(APPEND COLLECT_GZIP_PAGES COMMAND gzip -9 -n -f -k ${CMAKE_BINARY_DIR}/${page}.1)
      install(FILES ${CMAKE_BINARY_DIR}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
    configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/changelog @ONLY)
    add_custom_command(
      OUTPUT ${COLLECT_DOC_FILES}
      ${COLLECT_GZIP_PAGES}
      COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/README.md > ${CMAKE_BINARY_DIR}/README.md.gz
      COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.Debian.gz
      DEPENDS ${COLLECT_PAGES} ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}/changelog
      COMMENT "Compressing the manual pages, the README and the changelog")
    add_custom_target(collect_docs ALL DEPENDS ${COLLECT_DOC_FILES})
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/README.md.gz
                  ${CMAKE_BINARY_DIR}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME collect)
  else()
    # A page names the README where this install puts it, which the prefix
    # given to `cmake --install` decides: it is filled in then. The build
    # tree's copy names the configured prefix's.
    set(COLLECT_README ${CMAKE_INSTALL_FULL_DOCDIR}/README.md)
    foreach(page IN LISTS COLLECT_MANUAL_PAGES)
      configure_file(${CMAKE_SOURCE_DIR}/doc/${page}.1 ${CMAKE_BINARY_DIR}/${page}.1 @ONLY)
      install(CODE "
        set(PROJECT_VERSION \"${PROJECT_VERSION}\")
        set(COLLECT_README \"${CMAKE_INSTALL_DOCDIR}/README.md\")
        get_filename_component(collect_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
        cmake_path(ABSOLUTE_PATH COLLECT_README BASE_DIRECTORY \"\${collect_prefix}\" NORMALIZE)
        configure_file(\"${CMAKE_SOURCE_DIR}/doc/${page}.1\" \"${CMAKE_BINARY_DIR}/installed/${page}.1\" @ONLY)")
      install(FILES ${CMAKE_BINARY_DIR}/installed/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
    install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()

  # Every program in the package is stripped as Debian strips one: of its
  # symbols, and of the .comment section (the build tools' versions) that
  # the plain strip of CPACK_STRIP_FILES leaves, and of any .note section.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/strip-programs.cmake CONTENT [=[
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB programs LIST_DIRECTORIES false "${staged}/@CMAKE_INSTALL_BINDIR@/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment --remove-section=.note
                          "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
]=] @ONLY)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/strip-programs.cmake)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The bash completion is loaded by the bash-completion package.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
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
    "a header with the file's canonical path. Output is byte-exact. The first\n"
    "failure stops the run with one line that names its kind. A file that\n"
    "cannot be read or is not UTF-8 leaves nothing of itself in the bundle,\n"
    "and the blocks of the files before it stay.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
