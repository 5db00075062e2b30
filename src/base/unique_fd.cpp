#include "base/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ferrowick::base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Outcome UniqueFd::Close(std::string_view path) {
  int fd = Release();
  if (fd < 0) return {};
  if (::close(fd) != 0) return Err(SysError("close", path, errno));
  return {};
}

int SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

int MakePipe(Pipe& out) {
  int fds[2];
  if (::pipe(fds) != 0) return errno;
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Set after the fact: the one-step form of pipe is not on every system.
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return errno;
  }
  out = std::move(p);
  return 0;
}

}  // namespace ferrowick::base
