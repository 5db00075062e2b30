// The deployment's workstations: the peer list in Parameter Store that the
// gateway applies every minute, and each workstation's registration as a
// load balancer target.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "awsops/client.h"
#include "base/json.h"

namespace ferrowick::awsops {

// One workstation of a deployment.
struct Peer {
  std::string PublicKey;
  std::string Address;  // bare IPv4, no prefix length
  std::string Label;    // left out of the stored form when empty
  bool operator==(const Peer&) const = default;
};

// The stored form: a compact JSON array sorted by address as text.
std::string EncodePeers(std::vector<Peer> peers);
// Reads a stored value (of `parameter`, named in errors) in list order: a
// blank value is an empty list; anything but an array of objects fails with
// "PARAMETER does not hold a peer list: why". A field that is missing or not
// a string reads as empty.
base::Result<std::vector<Peer>> DecodePeers(const std::string& parameter, std::string_view value);

// The list; a missing parameter or a blank value is an empty list.
base::Result<std::vector<Peer>> Peers(const Client& c, const base::Context& ctx, const std::string& parameter);
// Rewrites the whole list.
base::Outcome PutPeers(const Client& c, const base::Context& ctx, const std::string& parameter, std::vector<Peer> peers);
// Replaces every entry with this address or this key by the new one. The
// list is read back a short, jittered pause after writing; when another
// writer's copy has pushed this entry out, the upsert runs again (up to five
// times). When the last read-back still misses the entry, the list as this
// call wrote it is returned and `warn` (when set) gets one line naming the
// parameter, so the user knows to run the install again.
base::Result<std::vector<Peer>> UpsertPeer(const Client& c, const base::Context& ctx, const std::string& parameter,
                                           const std::string& publicKey, const std::string& address,
                                           const std::string& label,
                                           const std::function<void(const std::string&)>& warn);
// Drops the entries whose address or public key is `addressOrKey` and
// returns them, in stored order; writes nothing, and returns an empty list,
// when none matches.
base::Result<std::vector<Peer>> RemovePeer(const Client& c, const base::Context& ctx, const std::string& parameter,
                                           const std::string& addressOrKey);

base::Outcome RegisterTarget(const Client& c, const base::Context& ctx, const std::string& targetGroup,
                            const std::string& id, int port);
// A target that is not registered is already deregistered.
base::Outcome DeregisterTarget(const Client& c, const base::Context& ctx, const std::string& targetGroup,
                              const std::string& id, int port);
// "healthy", "unhealthy (Health checks failed)", "not registered", "unknown".
base::Result<std::string> TargetHealthOf(const Client& c, const base::Context& ctx, const std::string& targetGroup,
                                         const std::string& id);
// Deletes every parameter under the path, ten names per request; the names
// deleted, in the order listed (none when the path holds nothing).
base::Result<std::vector<std::string>> DeleteParametersByPath(const Client& c, const base::Context& ctx,
                                                              const std::string& path);

}  // namespace ferrowick::awsops
