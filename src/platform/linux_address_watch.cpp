// The Linux backend's address news: a netlink socket in the groups of links
// and of IPv4 and IPv6 addresses.
#ifdef __linux__

#include <cstddef>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/address_watch.h"

namespace ferrowick::platform {

AddressWatch::AddressWatch() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

bool AddressWatch::news(const char* messages, std::size_t size) {
  bool found = false;
  for (std::size_t off = 0; off + sizeof(nlmsghdr) <= size;) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(messages + off);
    if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > size) break;
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
        found = true;
        break;
      default:
        break;
    }
    off += NLMSG_ALIGN(h->nlmsg_len);
  }
  return found;
}

}  // namespace ferrowick::platform

#endif
