/*
 * Finds the device behind a tunnel name, builds the text that configures the engine, and
 * interprets the text the engine sends back. Reading goes through Report: Device, then
 * ExchangeWithEngine with a get request, then ParseStatus. For writing, UAPIRequest makes the
 * request and CheckSetAnswer judges the reply, while Holds tells from a get answer whether the
 * engine already has a configuration. ParseStatus and Holds both read the lines as a stream, in
 * which a public_key line opens a peer and the peer lines after it belong to that peer. Nothing is
 * remembered between calls.
 */
#include "tunnel/uapi.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <sys/stat.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/io.h"
#include "base/text.h"
#include "tunnel/keys.h"

namespace ferrowick::tunnel {

using namespace std::chrono_literals;

bool Status::Connected(base::Time now) const {
  for (const PeerStatus& p : Peers) {
    // The zero time must be skipped, not compared: with a `now` less than 180 s after the epoch, a
    // peer that never had a handshake would otherwise count as connected.
    if (p.LastHandshake == base::Time{}) continue;
    if (now - p.LastHandshake < 180s) return true;
  }
  return false;
}

namespace {

// The settings a set request of `c` carries, as a reader would name them.
std::string settingsSent(const Config& c) {
  std::vector<std::string> parts;
  // The key is named but its value stays out, because this text ends up in an error message.
  if (!c.PrivateKey.empty()) parts.push_back("the private key");
  if (c.ListenPort != 0) parts.push_back(base::Sprintf("the listen port %d", c.ListenPort));
  for (const Peer& p : c.Peers) {
    std::vector<std::string> own = {"public key"};
    if (!p.Endpoint.empty()) own.push_back("endpoint " + p.Endpoint);
    if (p.PersistentKeepalive > 0) own.push_back(base::Sprintf("keepalive %d", p.PersistentKeepalive));
    if (!p.AllowedIPs.empty()) own.push_back("allowed networks " + base::Join(p.AllowedIPs, " "));
    parts.push_back(base::Sprintf("peer %q (%s)", p.Endpoint, base::Join(own, ", ")));
  }
  // Even then the request carries replace_peers=true, so what was sent is a list of no peers.
  if (parts.empty()) return "an empty peer list";
  return base::Join(parts, "; ");
}

// The answer's "key=value" lines, in order; any other line is skipped.
std::vector<std::pair<std::string, std::string>> answerLines(std::string_view answer) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& raw : base::Split(answer, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    // The split is at the first '=', so a value may itself contain one.
    std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// The value of the answer's errno line, or 0.
std::int64_t answerErrno(std::string_view answer) {
  for (const auto& [key, value] : answerLines(answer)) {
    // The first errno line decides; a value that is not a number gives 0, which CheckSetAnswer
    // takes as "no errno to explain".
    if (key == "errno") return base::Atoi(value).value_or(0);
  }
  return 0;
}

}  // namespace

std::string Device(std::string_view tunnel, std::string_view runDir) {
  // This runs before any path is built from the name. A NUL is refused too, since a C path string
  // ends at the first one.
  if (tunnel.empty() || tunnel == "." || tunnel == ".." || tunnel.find('/') != std::string_view::npos ||
      tunnel.find('\0') != std::string_view::npos)
    return "";
  std::string dir(runDir);
  auto name = base::ReadFile(dir + "/" + std::string(tunnel) + ".name");
  if (!name) return "";
  std::string device(base::TrimSpace(*name));
  if (device.empty()) return "";
  struct stat st;
  // lstat shows that the path exists, not that anybody listens there; a dead engine's leftover
  // socket is found out when connecting.
  if (::lstat((dir + "/" + device + ".sock").c_str(), &st) != 0) return "";
  return device;
}

// The order of lines carries meaning: interface settings come first, then replace_peers, and each
// public_key line selects the peer that the following lines set. An unreadable key fails the whole
// request, so no partial one is returned.
base::Result<std::string> UAPIRequest(const Config& c) {
  std::string req = "set=1\n";
  if (!c.PrivateKey.empty()) {
    auto hex = hexKey(c.PrivateKey);
    if (!hex) return base::Err(base::Errorf("the private key is not a WireGuard key: %w", hex.error()));
    req += "private_key=" + *hex + "\n";
  }
  if (c.ListenPort != 0) req += "listen_port=" + std::to_string(c.ListenPort) + "\n";
  req += "replace_peers=true\n";
  for (const Peer& p : c.Peers) {
    auto hex = hexKey(p.PublicKey);
    if (!hex) return base::Err(base::Errorf("the public key of peer %q is not a WireGuard key: %w", p.Endpoint, hex.error()));
    req += "public_key=" + *hex + "\n";
    if (!p.Endpoint.empty()) req += "endpoint=" + p.Endpoint + "\n";
    if (p.PersistentKeepalive > 0) req += "persistent_keepalive_interval=" + std::to_string(p.PersistentKeepalive) + "\n";
    req += "replace_allowed_ips=true\n";
    for (const auto& ip : p.AllowedIPs) req += "allowed_ip=" + std::string(base::TrimSpace(ip)) + "\n";
  }
  req += "\n";
  return req;
}

bool Holds(std::string_view answer, const Config& c) {
  struct Held {
    std::string Endpoint;
    std::int64_t Keepalive = 0;
    std::vector<std::string> AllowedIPs;
  };
  std::string privateKey;
  std::int64_t listenPort = 0;
  std::map<std::string, Held> peers;  // by public key, in hex
  Held* peer = nullptr;
  for (const auto& [key, value] : answerLines(answer)) {
    if (key == "errno") {
      if (value != "0") return false;
    } else if (key == "public_key") {
      // A key reported twice is treated as a difference, which also keeps one entry per peer for
      // the count below.
      if (!peers.try_emplace(std::string(value)).second) return false;
      peer = &peers[std::string(value)];
    } else if (peer == nullptr) {
      if (key == "private_key") privateKey = value;
      // An unreadable number becomes -1 rather than 0, so it does not pass for a real port.
      if (key == "listen_port") listenPort = base::Atoi(value).value_or(-1);
    } else if (key == "endpoint") {
      peer->Endpoint = value;
    } else if (key == "persistent_keepalive_interval") {
      // As the wanted value is clamped to 0 or more, the -1 of an unreadable interval matches no
      // configuration.
      peer->Keepalive = base::Atoi(value).value_or(-1);
    } else if (key == "allowed_ip") {
      peer->AllowedIPs.emplace_back(value);
    }
  }
  if (!c.PrivateKey.empty()) {
    auto want = hexKey(c.PrivateKey);
    if (!want || *want != privateKey) return false;
  }
  if (c.ListenPort != 0 && c.ListenPort != listenPort) return false;
  // The loop below looks up just the peers of `c`; a peer the engine has in addition is caught by
  // this count.
  if (c.Peers.size() != peers.size()) return false;
  for (const Peer& p : c.Peers) {
    auto key = hexKey(p.PublicKey);
    if (!key) return false;
    auto found = peers.find(*key);
    if (found == peers.end()) return false;
    const Held& h = found->second;
    if (!p.Endpoint.empty() && p.Endpoint != h.Endpoint) return false;
    // UAPIRequest sends no interval for 0 or less, so both count as 0, which is also what a peer
    // without a reported interval has.
    if (std::max<std::int64_t>(p.PersistentKeepalive, 0) != h.Keepalive) return false;
    std::vector<std::string> want;
    for (const auto& ip : p.AllowedIPs) want.emplace_back(base::TrimSpace(ip));
    std::vector<std::string> held = h.AllowedIPs;
    // Sorting makes the order of networks irrelevant. They are compared as text, so the same
    // network spelled differently is a difference.
    std::sort(want.begin(), want.end());
    std::sort(held.begin(), held.end());
    if (want != held) return false;
  }
  return true;
}

base::Result<Status> ParseStatus(std::string_view answer) {
  Status s;
  PeerStatus* peer = nullptr;
  for (const auto& [key, value] : answerLines(answer)) {
    if (key == "errno") {
      if (value != "0") return base::Err(base::Errorf("the interface reported errno %s", value));
    } else if (key == "listen_port") {
      s.ListenPort = base::Atoi(value).value_or(0);
    } else if (key == "public_key") {
      auto bytes = base::HexDecode(value);
      if (!bytes) return base::Err(base::Errorf("the interface reported an unreadable public key: %w", bytes.error()));
      // `peer` points into a vector that may move its elements as it grows. It is set again at
      // each append, so the old pointer is not used afterwards.
      peer = &s.Peers.emplace_back();
      peer->PublicKey = base::Base64Encode(*bytes);
    } else if (peer == nullptr) {
      continue;
    } else if (key == "endpoint") {
      peer->Endpoint = std::string(value);
    } else if (key == "rx_bytes") {
      peer->ReceivedBytes = base::Atoi(value).value_or(0);
    } else if (key == "tx_bytes") {
      peer->SentBytes = base::Atoi(value).value_or(0);
    } else if (key == "last_handshake_time_sec") {
      auto sec = base::Atoi(value);
      // A reported 0 leaves the zero time in place, meaning no handshake yet. The nanoseconds line
      // is not read, so times are whole seconds.
      if (sec && *sec > 0) peer->LastHandshake = base::UnixSeconds(*sec);
    }
  }
  std::sort(s.Peers.begin(), s.Peers.end(),
            [](const PeerStatus& a, const PeerStatus& b) { return a.PublicKey < b.PublicKey; });
  return s;
}

base::Outcome CheckSetAnswer(std::string_view answer, const Config& c) {
  auto parsed = ParseStatus(answer);
  if (parsed) return {};
  std::int64_t err = answerErrno(answer);
  // ParseStatus failed without a numeric errno, for example on an unreadable public key; its error
  // already says what is wrong.
  if (err == 0) return base::Err(parsed.error());
  // The engine runs on this machine, so its errno values are this machine's.
  if (err == -EADDRINUSE && c.ListenPort != 0)
    return base::Err(base::Errorf("the listen port %d is already in use: %w", c.ListenPort, parsed.error()));
  return base::Err(base::Errorf("the engine refused one of the settings it was sent, %s: %w", settingsSent(c),
                                parsed.error()));
}

base::Result<Status> Report(std::string_view tunnel, std::string_view runDir) {
  std::string device = Device(tunnel, runDir);
  if (device.empty()) return Status{};
  auto answer = ExchangeWithEngine(device, "get=1\n\n", runDir);
  if (!answer) return base::Err(answer.error());
  return ParseStatus(*answer);
}

}  // namespace ferrowick::tunnel
