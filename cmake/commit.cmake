# Writes the repository's commit into a source file, touching it only when it
# changed, so that a new commit re-links and an unchanged tree rebuilds nothing.
# Outside a checkout the commit is the source archive's (archive_commit).
#   -DSRC=DIR -DOUT=FILE               the program's full commit
#   -DSRC=DIR -DOUT=FILE -DVERSION=V   the app's version and short commit
if(DEFINED VERSION)
  set(revision --short HEAD)
else()
  set(revision HEAD)
endif()
execute_process(
  COMMAND git rev-parse ${revision}
  WORKING_DIRECTORY "${SRC}"
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  # Not a checkout: a source archive made by `git archive` (make dist) carries
  # its commit in archive_commit, which git filled in (export-subst).
  set(commit "")
  if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/archive_commit")
    file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/archive_commit" archived LIMIT_COUNT 1)
    if(archived MATCHES "^[0-9a-f]+$")
      set(commit "${archived}")
      if(DEFINED VERSION)
        string(SUBSTRING "${commit}" 0 7 commit)
      endif()
    endif()
  endif()
endif()
if(DEFINED VERSION)
  set(text "// Generated at build time; do not edit.\nnamespace ferrowick::app {\nextern const char kAppShortVersion[] = \"${VERSION}\";\nextern const char kAppBuildCommit[] = \"${commit}\";\n}\n")
else()
  set(text "// Generated at build time; do not edit.\nnamespace ferrowick::base { extern const char kBuildCommit[] = \"${commit}\"; }\n")
endif()
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
