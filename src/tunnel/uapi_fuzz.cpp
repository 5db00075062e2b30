// Fuzz target: the engine's answers are outside input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = ferrowick::tunnel::ParseStatus(text);
  if (!s) return 0;
  for (std::size_t i = 1; i < s->Peers.size(); ++i) {
    if (s->Peers[i - 1].PublicKey > s->Peers[i].PublicKey) std::abort();
  }
  (void)s->Connected(ferrowick::base::Time{});
  return 0;
}
