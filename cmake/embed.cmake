# Writes the stack template (the JSON cmake/template_json.py made) into a
# source file, so the program carries it and reads no file at run time.
file(READ "${IN}" text)
string(FIND "${text}" ")FWTEMPLATE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the template holds the embedding's delimiter")
endif()
file(WRITE "${OUT}" "// Generated from infra/gateway.yaml at build time; do not edit.\n#include <string_view>\nnamespace ferrowick::infra {\nextern const std::string_view kDeployTemplate = R\"FWTEMPLATE(${text})FWTEMPLATE\";\n}\n")
