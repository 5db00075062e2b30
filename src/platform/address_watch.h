// News of the machine's addresses from the system's own routing socket
// (netlink on Linux, a PF_ROUTE socket on macOS), so that a caller reads the
// addresses only when something may have moved rather than at every tick:
// reading them asks the kernel for every interface and address, which costs
// far more than a look at a socket that has nothing to say.
#pragma once

#include <cstddef>

namespace ferrowick::platform {

class AddressWatch {
 public:
  // Opens the socket; when it cannot, every call to Changed says yes.
  AddressWatch();
  ~AddressWatch();
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // Whether an address or interface may have changed since the last call;
  // the first call says yes. Never blocks. News that the kernel had to drop
  // (a full socket) or could not be read also says yes: the caller then
  // looks for itself.
  bool Changed();

 private:
  // Whether the messages read in one go from the socket tell of an address
  // or an interface; each backend reads its own socket's format.
  static bool news(const char* messages, std::size_t size);

  int fd_ = -1;
  bool first_ = true;
};

}  // namespace ferrowick::platform
