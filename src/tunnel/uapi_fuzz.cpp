// Fuzz target: the engine's answers are outside input. Whatever the text,
// ParseStatus returns a status or an error; what it reads, written back in
// the engine's own form, reads again as the same status; a set answer is
// taken exactly when the status reads; and an answer "holds" the empty
// configuration exactly when it reads and reports no peer.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/codec.h"
#include "tunnel/uapi.h"

using namespace ferrowick;

namespace {

// A status as the engine answers a get request.
std::string answerOf(const tunnel::Status& s) {
  std::string out = "protocol_version=1\nlisten_port=" + std::to_string(s.ListenPort) + "\n";
  for (const tunnel::PeerStatus& p : s.Peers) {
    auto key = base::Base64Decode(p.PublicKey);
    if (!key) std::abort();  // ParseStatus wrote it from bytes
    out += "public_key=" + base::HexEncode(*key) + "\n";
    if (!p.Endpoint.empty()) out += "endpoint=" + p.Endpoint + "\n";
    if (p.LastHandshake != base::Time{}) {
      auto sec = std::chrono::duration_cast<std::chrono::seconds>(p.LastHandshake.time_since_epoch()).count();
      out += "last_handshake_time_sec=" + std::to_string(sec) + "\n";
    }
    out += "rx_bytes=" + std::to_string(p.ReceivedBytes) + "\ntx_bytes=" + std::to_string(p.SentBytes) + "\n";
  }
  return out + "errno=0\n\n";
}

bool samePeers(std::vector<tunnel::PeerStatus> a, std::vector<tunnel::PeerStatus> b) {
  auto order = [](const tunnel::PeerStatus& x, const tunnel::PeerStatus& y) {
    return std::tie(x.PublicKey, x.Endpoint, x.LastHandshake, x.ReceivedBytes, x.SentBytes) <
           std::tie(y.PublicKey, y.Endpoint, y.LastHandshake, y.ReceivedBytes, y.SentBytes);
  };
  std::sort(a.begin(), a.end(), order);
  std::sort(b.begin(), b.end(), order);
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = tunnel::ParseStatus(text);
  if (tunnel::CheckSetAnswer(text, tunnel::Config{}).has_value() != s.has_value()) std::abort();
  if (tunnel::Holds(text, tunnel::Config{}) != (s && s->Peers.empty())) std::abort();
  if (!s) return 0;
  for (std::size_t i = 1; i < s->Peers.size(); ++i) {
    if (s->Peers[i - 1].PublicKey > s->Peers[i].PublicKey) std::abort();
  }
  (void)s->Connected(base::Time{});
  // Peers the engine reports twice may come back in either order.
  auto again = tunnel::ParseStatus(answerOf(*s));
  if (!again || again->ListenPort != s->ListenPort || !samePeers(again->Peers, s->Peers)) std::abort();
  return 0;
}
