// Fuzz target: configuration files are outside input (a user may edit them).
// Whatever the text, Parse returns a value or an error, what it reads can be
// checked, and what Marshal writes of it reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/conf.h"

using namespace ferrowick::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = Parse(text);
  if (!c) {
    // The only refusal is a line that is neither a section nor a setting.
    if (!c.error().Text().starts_with("line ")) std::abort();
    return 0;
  }
  // Whatever was read, checking it before a raise answers yes or no.
  (void)CheckValues(c->Address, c->MTU, c->Config);

  // Marshal writes no private key or listen port, and a non-positive MTU or
  // keepalive is "not set"; everything else comes back as it was.
  ConfigFile want = *c;
  want.Config.PrivateKey.clear();
  want.Config.ListenPort = 0;
  if (want.MTU < 0) want.MTU = 0;
  for (Peer& p : want.Config.Peers) {
    if (p.PersistentKeepalive < 0) p.PersistentKeepalive = 0;
  }
  std::string written = Marshal(*c);
  auto again = Parse(written);
  if (!again || !(*again == want)) std::abort();
  // And writing that again changes nothing.
  if (Marshal(*again) != written) std::abort();
  return 0;
}
