// The gateway stack template the program carries.
#pragma once

#include <cstddef>
#include <string>

namespace ferrowick::infra {

// The most CloudFormation takes as a template passed inline (TemplateBody).
inline constexpr std::size_t kInlineTemplateLimit = 51200;

// infra/gateway.yaml as it was at build time, turned into the compact JSON
// that is sent (cmake/template_json.py): short forms in their long form,
// the boot script without its comment lines.
std::string TemplateForDeploy();

// The instance type the gateway runs on: the template's default for it.
std::string GatewayInstanceType();

}  // namespace ferrowick::infra
