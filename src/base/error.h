// Errors as values: an Error holds its full text and, when it wraps another
// error, that cause, so callers can walk the chain or test the text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowick::base {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The whole text, context first and the cause's text after it.
  const std::string& Text() const { return text_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // Whether the text holds `part` anywhere; the text already includes every cause.
  bool Contains(std::string_view part) const { return text_.find(part) != std::string::npos; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// `return Err(Errorf(...));` in a function returning Result<T> or Status.
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

// Gathered problems as one error: the heading (ending in a colon), then each
// problem on its own line after a newline, two blanks, a middle dot and a blank.
Error Problems(std::string_view heading, const std::vector<std::string>& problems);

// The system's description of an errno value, in lower case at the start
// ("no such file or directory"), as it reads inside a sentence.
std::string ErrnoText(int err);

// "op path: reason", the form of a failed file operation ("chown /etc/x: operation not permitted").
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace ferrowick::base
