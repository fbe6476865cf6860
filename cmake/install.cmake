# Install rules and packaging: both programs, their man pages and shell completions; `cpack`
# makes a Debian package and a tarball of the installed tree, `cpack --config
# CPackSourceConfig.cmake` the source tarball that the Homebrew formula builds from.
include(GNUInstallDirs)

install(TARGETS quorlin-teams RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quorlin-ingest)
  install(TARGETS quorlin-ingest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

file(GLOB QT_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1)
install(FILES ${QT_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads completions on demand from here; zsh searches site-functions under its
# own prefix, while Debian's zsh reads vendor completions from /usr.
set(QT_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Where bash completions are installed (relative to the prefix)")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(qt_zsh_default "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")
else()
  set(qt_zsh_default "${CMAKE_INSTALL_DATADIR}/zsh/site-functions")
endif()
set(QT_ZSH_COMPLETION_DIR "${qt_zsh_default}" CACHE STRING
    "Where zsh completions are installed (relative to the prefix)")
install(FILES completions/quorlin-teams.bash DESTINATION ${QT_BASH_COMPLETION_DIR}
        RENAME quorlin-teams)
install(FILES completions/quorlin-ingest.bash DESTINATION ${QT_BASH_COMPLETION_DIR}
        RENAME quorlin-ingest)
install(FILES completions/_quorlin-teams completions/_quorlin-ingest
        DESTINATION ${QT_ZSH_COMPLETION_DIR})

set(CPACK_PACKAGE_NAME "quorlin-teams")
set(CPACK_PACKAGE_VERSION "${QT_VERSION_TEXT}")
set(CPACK_PACKAGE_VENDOR "quorlin")
set(CPACK_PACKAGE_CONTACT "quorlin-teams maintainers <teams@quorlin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "On-device AI coding capture for internal teams")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "quorlin-teams tails the session logs of AI coding agents, redacts secrets on the device, "
    "signs every event into a per-workspace chain and sends it to the team's ingest service. "
    "quorlin-ingest is a small ingest service for trying it out.")
set(CPACK_PACKAGE_HOMEPAGE_URL "${QT_SOURCE_URL}")
set(CPACK_RESOURCE_FILE_README "${CMAKE_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
if(APPLE)
  set(CPACK_GENERATOR "TGZ")
else()
  set(CPACK_GENERATOR "DEB;TGZ")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git")
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_PACKAGE_FILE_NAME "quorlin-teams-${QT_VERSION_TEXT}")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build/" "/build-[^/]*/" "/\\\\.demo/" "/\\\\.cache/"
    "\\\\.swp$" "/compile_commands\\\\.json$")
include(CPack)

if(QT_TESTS)
  add_test(NAME install_tree
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-install --build ${CMAKE_BINARY_DIR})
  add_test(NAME ci_workflow_lint
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/lint-workflow
                   ${CMAKE_SOURCE_DIR}/.github/workflows/ci.yml)
  add_test(NAME ci_workflow_lint_self_test
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/lint-workflow --self-test)
  set_tests_properties(ci_workflow_lint ci_workflow_lint_self_test PROPERTIES SKIP_RETURN_CODE 77)
endif()
