#include "platform/address_watch.h"

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace ferrowick::platform {

AddressWatch::~AddressWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool AddressWatch::Changed() {
  bool changed = first_;
  first_ = false;
  if (fd_ < 0) return true;
  // The socket does not block: everything queued is read, and then it says so.
  alignas(std::max_align_t) char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      changed = news(buf, static_cast<std::size_t>(n)) || changed;
      continue;
    }
    if (n == 0) return changed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
    // News the kernel had to drop (a full socket) or a socket that fails:
    // nothing more it says can be trusted.
    return true;
  }
}

}  // namespace ferrowick::platform
