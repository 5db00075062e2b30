#include "awsops/peers.h"

#include <algorithm>
#include <random>

#include "base/format.h"
#include "base/text.h"

namespace ferrowick::awsops {
namespace {

using namespace std::chrono_literals;

constexpr char kDescription[] = "WireGuard peers reconciled by the gateway. Managed by ferrowick.";
constexpr int kUpsertAttempts = 5;
// Parameter Store holds at most this many characters in a standard-tier value.
constexpr std::size_t kStandardValueLimit = 4096;

void sortByAddress(std::vector<Peer>& peers) {
  std::stable_sort(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) { return a.Address < b.Address; });
}

aws::Pairs targetParams(const std::string& targetGroup, const std::string& id, int port) {
  return {{"TargetGroupArn", targetGroup},
          {"Targets.member.1.Id", id},
          {"Targets.member.1.Port", std::to_string(port)},
          {"Targets.member.1.AvailabilityZone", "all"}};
}

bool holds(const std::vector<Peer>& peers, const std::string& key, const std::string& address) {
  return std::any_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.PublicKey == key && p.Address == address; });
}

}  // namespace

std::string EncodePeers(std::vector<Peer> peers) {
  sortByAddress(peers);
  base::Json list = base::Json::array();
  for (const auto& p : peers) {
    base::Json o = base::Json::object();
    o["publicKey"] = p.PublicKey;
    o["address"] = p.Address;
    if (!p.Label.empty()) o["label"] = p.Label;
    list.push_back(std::move(o));
  }
  return base::EncodeCompact(list);
}

base::Result<std::vector<Peer>> Peers(const Client& c, const base::Context& ctx, const std::string& parameter) {
  auto got = c.SSM->Json(ctx, "GetParameter", {{"Name", parameter}});
  if (!got) {
    if (got.error().IsAwsCode("ParameterNotFound")) return std::vector<Peer>{};
    return base::Err(got.error());
  }
  return DecodePeers(parameter, (*got)["Parameter"].value("Value", ""));
}

base::Result<std::vector<Peer>> DecodePeers(const std::string& parameter, std::string_view value) {
  if (base::TrimSpace(value).empty()) return std::vector<Peer>{};
  auto json = base::ParseJson(value);
  if (!json) return base::Err(base::Errorf("%s does not hold a peer list: %w", parameter, json.error()));
  if (!json->is_array()) return base::Err(base::Errorf("%s does not hold a peer list: not a JSON array", parameter));
  std::vector<Peer> peers;
  for (const auto& e : *json) {
    if (!e.is_object()) return base::Err(base::Errorf("%s does not hold a peer list: an entry is not an object", parameter));
    auto text = [&](const char* key) { return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : ""; };
    peers.push_back(Peer{text("publicKey"), text("address"), text("label")});
  }
  return peers;
}

base::Outcome PutPeers(const Client& c, const base::Context& ctx, const std::string& parameter, std::vector<Peer> peers) {
  base::Json req = {{"Name", parameter}, {"Type", "String"}, {"Value", EncodePeers(std::move(peers))},
                    {"Overwrite", true}, {"Description", kDescription}};
  auto put = c.SSM->Json(ctx, "PutParameter", req);
  if (!put) return base::Err(put.error());
  return {};
}

base::Result<std::vector<Peer>> UpsertPeer(const Client& c, const base::Context& ctx, const std::string& parameter,
                                           const std::string& publicKey, const std::string& address,
                                           const std::string& label,
                                           const std::function<void(const std::string&)>& warn) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    auto current = Peers(c, ctx, parameter);
    if (!current) return base::Err(current.error());
    std::vector<Peer> next;
    for (const auto& p : *current) {
      if (p.Address != address && p.PublicKey != publicKey) next.push_back(p);
    }
    next.push_back(Peer{publicKey, address, label});
    if (std::size_t size = EncodePeers(next).size(); size > kStandardValueLimit)
      return base::Err(base::Errorf(
          "cannot add this workstation: the peer list %s would hold %d characters, over Parameter Store's limit of "
          "%d characters for a standard parameter; remove a workstation that is no longer used first",
          parameter, static_cast<int>(size), static_cast<int>(kStandardValueLimit)));
    if (auto put = PutPeers(c, ctx, parameter, next); !put) return base::Err(put.error());
    sortByAddress(next);
    // Another workstation that read the list just before our write will write
    // its own copy, without us, a moment later: give it that moment, then look.
    auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1000)(rng));
    if (auto slept = ctx.Sleep(pause); !slept) return base::Err(slept.error());
    auto written = Peers(c, ctx, parameter);
    if (written && holds(*written, publicKey, address)) return *written;
    if (attempt == kUpsertAttempts) {
      if (warn)
        warn(base::Sprintf("%s still lacks this machine after %d writes: another workstation kept writing its own "
                           "copy. Run the install again to add it.",
                           parameter, kUpsertAttempts));
      return next;
    }
  }
}

base::Result<std::vector<Peer>> RemovePeer(const Client& c, const base::Context& ctx, const std::string& parameter,
                                           const std::string& addressOrKey) {
  auto current = Peers(c, ctx, parameter);
  if (!current) return base::Err(current.error());
  std::vector<Peer> kept, removed;
  for (const auto& p : *current) {
    bool match = !addressOrKey.empty() && (p.Address == addressOrKey || p.PublicKey == addressOrKey);
    (match ? removed : kept).push_back(p);
  }
  if (removed.empty()) return removed;
  if (auto put = PutPeers(c, ctx, parameter, kept); !put) return base::Err(put.error());
  return removed;
}

base::Outcome RegisterTarget(const Client& c, const base::Context& ctx, const std::string& targetGroup,
                            const std::string& id, int port) {
  auto r = c.ELB->Query(ctx, "RegisterTargets", targetParams(targetGroup, id, port));
  if (!r) return base::Err(r.error());
  return {};
}

base::Outcome DeregisterTarget(const Client& c, const base::Context& ctx, const std::string& targetGroup,
                              const std::string& id, int port) {
  auto r = c.ELB->Query(ctx, "DeregisterTargets", targetParams(targetGroup, id, port));
  if (!r && !r.error().IsAwsCode("InvalidTarget")) return base::Err(r.error());
  return {};
}

base::Result<std::string> TargetHealthOf(const Client& c, const base::Context& ctx, const std::string& targetGroup,
                                         const std::string& id) {
  auto doc = c.ELB->Query(ctx, "DescribeTargetHealth", {{"TargetGroupArn", targetGroup}});
  if (!doc) return base::Err(doc.error());
  for (const auto& n : (*doc)->select_nodes("//TargetHealthDescriptions/member")) {
    pugi::xml_node d = n.node();
    if (std::string(d.child("Target").child("Id").text().get()) != id) continue;
    pugi::xml_node health = d.child("TargetHealth");
    if (!health) return std::string("unknown");
    std::string state = health.child("State").text().get(), description = health.child("Description").text().get();
    if (state != "healthy" && !description.empty()) return state + " (" + description + ")";
    return state;
  }
  return std::string("not registered");
}

base::Result<std::vector<std::string>> DeleteParametersByPath(const Client& c, const base::Context& ctx,
                                                              const std::string& path) {
  std::vector<std::string> names;
  std::string token;
  do {
    base::Json req = {{"Path", path}, {"Recursive", true}};
    if (!token.empty()) req["NextToken"] = token;
    auto page = c.SSM->Json(ctx, "GetParametersByPath", req);
    if (!page) {
      if (page.error().IsAwsCode("ParameterNotFound")) return std::vector<std::string>{};
      return base::Err(page.error());
    }
    if (page->contains("Parameters") && (*page)["Parameters"].is_array())
      for (const auto& p : (*page)["Parameters"]) names.push_back(p.value("Name", ""));
    token = page->value("NextToken", "");
  } while (!token.empty());
  for (std::size_t i = 0; i < names.size(); i += 10) {
    base::Json batch = base::Json::array();
    for (std::size_t k = i; k < std::min(names.size(), i + 10); ++k) batch.push_back(names[k]);
    auto del = c.SSM->Json(ctx, "DeleteParameters", {{"Names", batch}});
    if (!del) return base::Err(del.error());
  }
  return names;
}

}  // namespace ferrowick::awsops
