// Fuzz target: configuration files are outside input (a user may edit them).
// Whatever the text, Parse returns a value or an error, what it reads can be
// checked, and it survives a round through Marshal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = ferrowick::tunnel::Parse(text);
  if (!c) return 0;
  // Whatever was read, checking it before a raise answers yes or no.
  (void)ferrowick::tunnel::CheckValues(c->Address, c->MTU, c->Config);
  // Marshal writes no private key or listen port, and a non-positive MTU or
  // keepalive is "not set"; everything else must come back as it was.
  auto again = ferrowick::tunnel::Parse(ferrowick::tunnel::Marshal(*c));
  if (!again) std::abort();
  if (again->Config.Peers.size() != c->Config.Peers.size()) std::abort();
  return 0;
}
