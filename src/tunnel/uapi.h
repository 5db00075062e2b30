// Talking to the running engine over its control socket, in the WireGuard
// cross-platform userspace configuration protocol: "key=value" lines ended by
// an empty line. A tunnel (its stable name, "wg0") is running exactly when
// its name file in the run directory names a device whose socket file exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/conf.h"

namespace ferrowick::tunnel {

// Root-only; the engine's socket files and the tunnels' name files live here.
inline constexpr std::string_view kRunDir = "/var/run/wireguard";

struct PeerStatus {
  std::string PublicKey;  // base64
  std::string Endpoint;   // empty when not reported
  base::Time LastHandshake{};  // the zero time (the epoch) means never
  std::int64_t ReceivedBytes = 0;
  std::int64_t SentBytes = 0;
  bool operator==(const PeerStatus&) const = default;
};

struct Status {
  std::int64_t ListenPort = 0;
  std::vector<PeerStatus> Peers;  // sorted by PublicKey

  // Whether some peer completed a handshake less than 180 seconds before
  // `now` (a handshake after `now` counts too).
  bool Connected(base::Time now) const;
  bool operator==(const Status&) const = default;
};

// The device behind a tunnel name, or empty when the tunnel is not running
// or its files cannot be read (as for every caller without root). A name
// that would lead out of the run directory (empty, ".", "..", holding "/")
// names no tunnel.
std::string Device(std::string_view tunnel, std::string_view runDir = kRunDir);

// The set request that replaces the engine's whole configuration with `c`.
base::Result<std::string> UAPIRequest(const Config& c);

// Whether a running engine, by its answer to a get request, already holds
// `c`: the private key and the listen port when `c` sets them, and exactly
// its peers, each with the same endpoint (when given), keepalive and allowed
// networks. Setting such an engine again would only drop every peer's
// session, and a handshake under way with it. Anything unreadable, or any
// difference, is false: the engine is then set again.
bool Holds(std::string_view answer, const Config& c);

// One exchange on DEVICE.sock: connect (5 s at most), send the request, close
// the writing half, read until the engine closes (10 s for all of it). A
// failed system call keeps its errno: ENOENT when there is no socket file,
// ECONNREFUSED when nobody listens on it (an engine killed outright).
base::Result<std::string> ExchangeWithEngine(std::string_view device, std::string_view request, std::string_view runDir = kRunDir);

// The engine's answer to a get request. Fails on a non-zero errno or an
// unreadable public key, keeping nothing of what was read.
base::Result<Status> ParseStatus(std::string_view answer);

// The engine's answer to the set request of `c`: nothing when it took it.
// An errno alone does not say which setting was refused, so the error says
// what it can: the listen port for "address in use", otherwise the settings
// the request carried, in words, ahead of "the interface reported errno N".
// Other failures are ParseStatus's.
base::Outcome CheckSetAnswer(std::string_view answer, const Config& c);

// The running interface's state; the zero Status, and no error, when it is
// not running.
base::Result<Status> Report(std::string_view tunnel, std::string_view runDir = kRunDir);

}  // namespace ferrowick::tunnel
