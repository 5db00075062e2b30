// A descriptor with one owner: closed when its owner goes, handed on only by
// moving, so no two holders ever close the same number.
#pragma once

#include <utility>

#include "base/error.h"

namespace ferrowick::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes what is held (ignoring the outcome) and takes `fd`.
  void Reset(int fd = -1);
  // Closes what is held and reports the outcome ("close PATH: reason").
  Outcome Close(std::string_view path);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd Read;
  UniqueFd Write;
};
// Opens a pipe whose ends are both closed on exec; 0, or the errno of the
// call that failed (nothing is left open then).
int MakePipe(Pipe& out);

// Puts `fd` into non-blocking mode; 0 or the errno of the failed call.
int SetNonBlocking(int fd);

}  // namespace ferrowick::base
