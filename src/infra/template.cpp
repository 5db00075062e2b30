#include "infra/template.h"

#include <string_view>

#include "base/json.h"

namespace ferrowick::infra {

extern const std::string_view kDeployTemplate;

std::string TemplateForDeploy() { return std::string(kDeployTemplate); }

std::string GatewayInstanceType() {
  static const std::string type = [] {
    auto doc = base::ParseJson(kDeployTemplate);
    if (!doc) return std::string();
    const base::Json& p = (*doc)["Parameters"]["GatewayInstanceType"]["Default"];
    return p.is_string() ? p.get<std::string>() : std::string();
  }();
  return type;
}

}  // namespace ferrowick::infra
