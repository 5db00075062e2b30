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

// AWS's public parameter naming the latest Amazon Linux 2023 image for arm64
// (its 6.1 kernel has WireGuard built in). The installer reads it and passes
// the image itself, which the stack keeps until it is created anew or asked
// for a new image (an update only says when a newer one is out): a stack
// parameter of the parameter's type would be looked up again on every
// update, and a new release would replace the gateway.
inline constexpr const char* kGatewayImageParameter = "/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-6.1-arm64";

}  // namespace ferrowick::infra
