// The gateway stack template the program carries, and its preparation for upload.
#pragma once

#include <string>
#include <string_view>

namespace ferrowick::infra {

// infra/gateway.yaml as it was at build time, comments and all.
std::string_view CarriedTemplate();

// Drops every line whose first non-blank character is "#" and that has at
// most nine leading blanks; keeps every other line, in order. Lines ten or
// more blanks deep (the boot script and its comments) survive whole.
std::string PrepareTemplate(std::string_view text);

// The carried template prepared for CloudFormation's inline-body limit.
std::string TemplateForDeploy();

}  // namespace ferrowick::infra
