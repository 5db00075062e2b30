// Errors as values: an Error holds its full text and, when it wraps another
// error, that cause, so callers can walk the chain or test the text. An error
// a service or the system reported also keeps what it was told (the AWS error
// code, the errno), so callers decide by kind rather than by searching text.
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

  // An error a service answered with, keeping its AWS error code ("ParameterNotFound").
  static Error WithAwsCode(std::string text, std::string code);
  // An error of a system call, keeping its errno.
  static Error WithErrno(std::string text, int err);

  // The whole text, context first and the cause's text after it.
  const std::string& Text() const { return text_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // Whether the text holds `part` anywhere; the text already includes every cause.
  bool Contains(std::string_view part) const { return text_.find(part) != std::string::npos; }

  // The AWS error code of this error or of the nearest cause that has one;
  // empty when no service answered with one.
  std::string_view AwsCode() const;
  // The errno of this error or of the nearest cause that has one; 0 when none.
  int Errno() const;
  // Whether a service answered with exactly this AWS error code.
  bool IsAwsCode(std::string_view code) const { return !code.empty() && AwsCode() == code; }
  // Whether the system call failed with this errno.
  bool IsErrno(int err) const { return err != 0 && Errno() == err; }
  // Whether the thing asked for does not exist: a path that is missing
  // (ENOENT), or a service's code for a missing resource ("NoSuch…",
  // "…NotFound", "…NotFoundException", "….NotFound"). Answers that carry the
  // news only in their message (CloudFormation's "Stack with id X does not
  // exist", a ValidationError) are not recognised here: the caller that
  // expects one knows its wording.
  bool IsNotFound() const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::string awsCode_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
// What a fallible call that returns nothing gives back (tunnel::Status is
// something else: what the engine reports about a tunnel).
using Outcome = Result<void>;

// `return Err(Errorf(...));` in a function returning Result<T> or Outcome.
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

// Gathered problems as one error: the heading (ending in a colon), then each
// problem on its own line after a newline, two blanks, a middle dot and a blank.
Error Problems(std::string_view heading, const std::vector<std::string>& problems);

// The system's description of an errno value, in lower case at the start
// ("no such file or directory"), as it reads inside a sentence.
std::string ErrnoText(int err);

// "op path: reason", the form of a failed file operation ("chown /etc/x:
// operation not permitted"), keeping the errno.
Error SysError(std::string_view op, std::string_view path, int err);
// "what: reason" ("getifaddrs: permission denied"), keeping the errno.
Error CallError(std::string_view what, int err);

}  // namespace ferrowick::base
