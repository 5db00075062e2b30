# Writes the repository's commit into a source file, touching it only when it changed,
# so that a new commit re-links the program and an unchanged tree rebuilds nothing.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY "${SRC}"
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(commit "")
endif()
set(text "// Generated at build time; do not edit.\nnamespace ferrowick::base { extern const char kBuildCommit[] = \"${commit}\"; }\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
