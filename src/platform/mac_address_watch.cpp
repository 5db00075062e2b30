// The macOS backend's address news: a PF_ROUTE socket, whose messages say
// when an address is added or removed or an interface changes.
#ifdef __APPLE__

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

// A routing socket gives one message a read. The routes cloned for every
// new neighbour are the bulk of what comes, and they move no address.
bool AddressWatch::news(const char* message, std::size_t size) {
  // Every message begins with its length, version and type.
  if (size < offsetof(rt_msghdr, rtm_type) + sizeof(u_char)) return false;
  switch (reinterpret_cast<const rt_msghdr*>(message)->rtm_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_IFINFO:
      return true;
    default:
      return false;
  }
}

}  // namespace ferrowick::platform

#endif
