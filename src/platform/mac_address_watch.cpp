// The macOS backend's address news: a PF_ROUTE socket, whose messages say
// when an address is added or removed or an interface changes.
#ifdef __APPLE__

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/address_watch.h"

namespace ferrowick::platform {

AddressWatch::AddressWatch() {
  int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

AddressWatch::~AddressWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool AddressWatch::Changed() {
  bool changed = first_ || fd_ < 0;
  first_ = false;
  if (fd_ < 0) return true;
  // One message a read; the routes cloned for every new neighbour are the
  // bulk of what comes, and they move no address.
  alignas(rt_msghdr) char buf[2048];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      // Every message begins with its length, version and type.
      if (static_cast<std::size_t>(n) < offsetof(rt_msghdr, rtm_type) + sizeof(u_char)) continue;
      switch (reinterpret_cast<const rt_msghdr*>(buf)->rtm_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_IFINFO:
          changed = true;
          break;
        default:
          break;
      }
      continue;
    }
    if (n == 0) return changed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
    return true;
  }
}

}  // namespace ferrowick::platform

#endif
