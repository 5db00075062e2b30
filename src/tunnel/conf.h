// The tunnel configuration file ("/etc/wireguard/IFACE.conf"): sections and
// "key = value" lines as the WireGuard tools write them. The file never holds
// the workstation's private key; its PostUp line names the root-only key file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrowick::tunnel {

// One [Peer] section. Values are kept as read; nothing here validates them.
struct Peer {
  std::string PublicKey;
  std::string Endpoint;                // "host:port"; empty when not given
  std::vector<std::string> AllowedIPs;  // CIDR texts, in file order
  std::int64_t PersistentKeepalive = 0;  // seconds; 0 or less means none
  bool operator==(const Peer&) const = default;
};

// What the engine itself takes.
struct Config {
  std::string PrivateKey;  // base64; empty when the file gives none
  std::int64_t ListenPort = 0;
  std::vector<Peer> Peers;
  bool operator==(const Config&) const = default;
};

struct ConfigFile {
  std::string Address;  // IPv4, without a prefix length
  std::int64_t MTU = 0;  // 0 or less: not set
  std::string KeyFile;   // the file holding the private key; empty when none is named
  tunnel::Config Config;
  bool operator==(const ConfigFile&) const = default;
};

// The file's text: [Interface] with Address (always "/32"), MTU when set,
// and the PostUp line that reads the key file; then each [Peer]. PrivateKey
// and ListenPort are never written.
std::string Marshal(const ConfigFile& c);

// Reads a configuration's text. Fails only on a line that is neither blank,
// a comment, a section header nor a setting:
// `line N is neither a section nor a setting: "LINE"`, the line quoted with
// escapes and cut to its first 64 bytes and an ellipsis when longer.
base::Result<ConfigFile> Parse(std::string_view text);

// The largest configuration file and key file Load reads. A key is 44
// characters of base64 and a newline; a configuration a few hundred bytes.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;
inline constexpr std::size_t kMaxKeyFileBytes = 1024;

// Whether the engine and this machine can take a configuration's values as
// they stand, so that nothing need be started to find out: an IPv4 address
// in dotted form (or none), an MTU an interface can have (or none), a listen
// port, each peer's endpoint as IP:port (the engine resolves no names), a
// keepalive the engine can hold, and allowed networks in IPv4 CIDR form,
// which are the ones routed into the tunnel. Keys are checked where they are
// converted (UAPIRequest). Fails with the first problem, in one line.
base::Outcome CheckValues(std::string_view address, std::int64_t mtu, const Config& c);

// Reads and parses the file at `path` and resolves the private key through
// the PostUp key file when none is written inline (the inline key wins and
// the key file is then not read). Either file is refused, before anything is
// read from it, when it is not a regular file (a link to one is fine):
// "PATH is not a regular file"; and when it is longer than its limit:
// "PATH is larger than 64 KiB" (1 KiB for the key file).
base::Result<ConfigFile> Load(const std::string& path);

}  // namespace ferrowick::tunnel
