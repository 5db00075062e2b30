#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace ferrowick::base {

Error Error::WithAwsCode(std::string text, std::string code) {
  Error e(std::move(text));
  e.awsCode_ = std::move(code);
  return e;
}

Error Error::WithErrno(std::string text, int err) {
  Error e(std::move(text));
  e.errno_ = err;
  return e;
}

std::string_view Error::AwsCode() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (!e->awsCode_.empty()) return e->awsCode_;
  }
  return {};
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::IsNotFound() const {
  if (IsErrno(ENOENT)) return true;
  std::string_view code = AwsCode();
  return code.starts_with("NoSuch") || code.ends_with("NotFound") || code.ends_with("NotFoundException");
}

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
  return Error::WithErrno(std::move(text), err);
}

Error CallError(std::string_view what, int err) {
  std::string text;
  text.append(what).append(": ").append(ErrnoText(err));
  return Error::WithErrno(std::move(text), err);
}

}  // namespace ferrowick::base
