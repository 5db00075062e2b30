#include "base/error.h"

#include <cctype>
#include <cstring>

namespace ferrowick::base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // glibc capitalises its messages; inside a sentence they read in lower case.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error Problems(std::string_view heading, const std::vector<std::string>& problems) {
  std::string text(heading);
  for (const auto& p : problems) text.append("\n  \xC2\xB7 ").append(p);
  return Error(std::move(text));
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(text));
}

}  // namespace ferrowick::base
