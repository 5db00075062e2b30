# Writes the app's version and the repository's short commit into a source
# file, touching it only when they changed, so that a new commit re-links the
# app and an unchanged tree rebuilds nothing.
execute_process(
  COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY "${SRC}"
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(commit "")
endif()
set(text "// Generated at build time; do not edit.\nnamespace ferrowick::app {\nextern const char kAppShortVersion[] = \"${VERSION}\";\nextern const char kAppBuildCommit[] = \"${commit}\";\n}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
