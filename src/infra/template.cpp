#include "infra/template.h"

#include <string_view>

namespace ferrowick::infra {

extern const std::string_view kDeployTemplate;

std::string TemplateForDeploy() { return std::string(kDeployTemplate); }

}  // namespace ferrowick::infra
