#include "infra/template.h"

#include "base/text.h"

namespace ferrowick::infra {

extern const std::string_view kCarriedTemplate;

std::string_view CarriedTemplate() { return kCarriedTemplate; }

std::string PrepareTemplate(std::string_view text) {
  std::vector<std::string> kept;
  for (auto& line : base::Split(text, "\n")) {
    std::size_t blanks = line.find_first_not_of(' ');
    bool comment = blanks != std::string::npos && line[blanks] == '#' && blanks <= 9;
    if (!comment) kept.push_back(std::move(line));
  }
  return base::Join(kept, "\n");
}

std::string TemplateForDeploy() { return PrepareTemplate(kCarriedTemplate); }

}  // namespace ferrowick::infra
