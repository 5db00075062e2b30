#include "install/deploy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "awsops/appidentity.h"
#include "awsops/discover.h"
#include "awsops/peers.h"
#include "awsops/stack.h"
#include "base/io.h"
#include "base/ip.h"
#include "base/text.h"
#include "infra/template.h"
#include "platform/layout.h"
#include "profile/profiles.h"
#include "sys/process.h"
#include "tunnel/keys.h"
#include "ui/console.h"

namespace ferrowick::install {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kGatewayKeyWait = 5min;
constexpr int kTcpSlots = 10;

std::string joinList(const std::optional<std::vector<std::string>>& list) {
  return list ? base::Join(*list, ",") : std::string();
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// Opens the directory `name` under `parent` (or the absolute `path` when
// parent is -1), making it with 0700 when missing, and refuses it unless it is
// a real directory of this user with exactly mode 0700. The checks run on the
// opened descriptor, so what was checked is what the key goes into.
base::Result<int> privateDir(int parent, const std::string& name, const std::string& path) {
  int base = parent >= 0 ? parent : AT_FDCWD;
  const char* at = parent >= 0 ? name.c_str() : path.c_str();
  if (::mkdirat(base, at, 0700) != 0 && errno != EEXIST)
    return base::Err(base::Errorf("Could not create %s: %w", path, base::SysError("mkdir", path, errno)));
  auto refuse = [&](const std::string& why) {
    return base::Err(base::Errorf(
        "Refusing to stage the client key in %s: %s.\n  Remove it, or set TMPDIR to a directory of your own, "
        "and run the installer again.",
        path, why));
  };
  int fd = ::openat(base, at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat link;
    if (::fstatat(base, at, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
      return refuse("it is a symbolic link");
    if (err == ENOTDIR) return refuse("it is not a directory");
    return base::Err(base::Errorf("Could not create %s: %w", path, base::SysError("open", path, err)));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Err(base::Errorf("Could not create %s: %w", path, base::SysError("stat", path, err)));
  }
  std::string why;
  if (st.st_uid != ::geteuid())
    why = base::Sprintf("it belongs to another user (uid %d)", static_cast<long long>(st.st_uid));
  else if ((st.st_mode & 07777) != 0700)
    why = "its mode is " + octal(st.st_mode & 07777) + ", not 0700";
  if (!why.empty()) {
    ::close(fd);
    return refuse(why);
  }
  return fd;
}

// The profile directory and its parents with 0755.
base::Outcome makeProfileDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  for (auto at = p; !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return base::Err(base::SysError("mkdir", it->string(), errno));
  }
  if (!std::filesystem::is_directory(p, ec)) return base::Err(base::SysError("mkdir", dir, ENOTDIR));
  return {};
}

// Reading the root-only private key through sudo: without a prompt first,
// then, when a person is there to answer, with one.
std::optional<std::string> existingPrivateKey(const std::string& path, bool interactive, const StageEnv& env) {
  std::string sudo = env.Sys.Platform->Tool("/usr/bin/sudo");
  std::vector<std::vector<std::string>> attempts = {{"-n", "cat", path}};
  if (interactive) attempts.push_back({"cat", path});
  for (const auto& args : attempts) {
    sys::RunResult r = env.Sys.Run(sudo, args);
    if (r.code == 0 && !r.output.empty()) return r.output;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> FindEngine(const StageEnv& env) {
  env.Step("Checking prerequisites");
  // What the root stage will copy beside the helper, found as the user finds it.
  auto engine = tunnel::EngineToInstall(env.Tunnel());
  if (!engine) return base::Err(engine.error());
  env.Done("wireguard-go at %s", *engine);
  return *engine;
}

std::vector<std::string> TunnelRouteProblems(const std::vector<awsops::RouteInto>& routes, const profile::Settings& s,
                                             const std::string& ownGroup, bool stackHasSubnet) {
  auto isSubnet = [&](const std::string& text) {
    auto a = base::ParseCIDR(text), b = base::ParseCIDR(s.VpnCidr);
    return a && b && *a == *b;
  };
  std::vector<std::string> taken;
  for (const auto& r : routes) {
    if (!r.InstanceID.empty() && (r.Stack == s.StackName || (!ownGroup.empty() && r.Group == ownGroup))) continue;
    if (r.InstanceGone) {
      if (stackHasSubnet && isSubnet(r.Destination)) continue;
      taken.push_back(base::Sprintf("route table %s sends %s to %s, an instance that no longer exists (a deployment "
                                    "stopped while idle, or one removed without its routes)",
                                    r.RouteTableID, r.Destination, r.InstanceID));
    } else if (!r.Stack.empty()) {
      taken.push_back(base::Sprintf("route table %s sends %s to the gateway of %s, another deployment (%s)", r.RouteTableID,
                                    r.Destination, r.Stack, r.InstanceID));
    } else if (!r.Group.empty()) {
      taken.push_back(base::Sprintf("route table %s sends %s to %s of the Auto Scaling group %s", r.RouteTableID,
                                    r.Destination, r.InstanceID, r.Group));
    } else {
      taken.push_back(base::Sprintf("route table %s sends %s to %s", r.RouteTableID, r.Destination,
                                    r.Target.empty() ? "nothing" : r.Target));
    }
  }
  return taken;
}

namespace {

// Two deployments in one VPC with the same tunnel subnet would take the
// route from each other every minute, and a route of anything else into it
// would be taken over by the gateway.
base::Outcome tunnelSubnetFree(const base::Context& ctx, const awsops::Client& client, const profile::Settings& s) {
  auto routes = awsops::RoutesInto(client, ctx, s.VpcID, s.VpnCidr);
  if (!routes) return base::Err(base::Errorf("reading the routes of %s: %w", s.VpcID, routes.error()));
  // The stack is read only when a route leaves the question open.
  std::string ownGroup = s.GatewayGroupName;
  if (ownGroup.empty() && std::any_of(routes->begin(), routes->end(), [&](const awsops::RouteInto& r) {
        return !r.Group.empty() && r.Stack != s.StackName;
      })) {
    if (auto outputs = awsops::StackOutputs(client, ctx, s.StackName)) ownGroup = (*outputs)["GatewayGroupName"];
  }
  bool stackHasSubnet = false;
  if (std::any_of(routes->begin(), routes->end(), [](const awsops::RouteInto& r) { return r.InstanceGone; })) {
    auto declared = awsops::StackParameter(client, ctx, s.StackName, "VpnCidr");
    auto a = declared && *declared ? base::ParseCIDR(**declared) : base::ParseCIDR("");
    auto b = base::ParseCIDR(s.VpnCidr);
    stackHasSubnet = a && b && *a == *b;
  }
  auto taken = TunnelRouteProblems(*routes, s, ownGroup, stackHasSubnet);
  if (taken.empty()) return {};
  return base::Err(base::Problems(
      base::Sprintf("the tunnel subnet %s is already routed in %s; choose another with --vpn-cidr, or remove the route "
                    "if nothing uses it:",
                    s.VpnCidr, s.VpcID),
      taken));
}

}  // namespace

namespace {

std::string canonicalName(std::string name) {
  name = base::ToLowerASCII(base::TrimSpace(name));
  while (name.ends_with(".")) name.pop_back();
  return name;
}

std::string indented(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "\n  " + line;
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> DelegationProblems(const awsops::HostedZone& zone, const std::string& zoneId,
                                                          const std::string& hostname, const sys::NameServerAnswer& seen) {
  using Kind = sys::NameServerAnswer::Kind;
  std::vector<std::string> own;
  for (const auto& n : zone.NameServers) own.push_back(canonicalName(n));
  const std::string domain = canonicalName(zone.Name);
  if (own.empty())
    return std::vector<std::string>{base::Sprintf(
        "The hosted zone %s lists no name servers, so its delegation cannot be checked.", zoneId)};
  if (seen.What == Kind::kNoAnswer)
    return std::vector<std::string>{base::Sprintf(
        "Could not check that %s is delegated to the hosted zone %s: %s. If the deployment then waits on its "
        "certificate, set these name servers at the domain's registrar:%s",
        domain, zoneId, seen.Detail, indented(own))};

  std::vector<std::string> named, foreign;
  for (const auto& n : seen.Servers) {
    std::string server = canonicalName(n);
    if (server.empty() || std::find(named.begin(), named.end(), server) != named.end()) continue;
    named.push_back(server);
    if (std::find(own.begin(), own.end(), server) == own.end()) foreign.push_back(server);
  }
  std::sort(named.begin(), named.end());
  std::string what;
  if (seen.What == Kind::kNoSuchName || named.empty()) {
    what = base::Sprintf("the DNS names no name servers for %s (%s)", domain,
                         seen.What == Kind::kNoSuchName ? "it knows no such domain" : "it has no NS records of its own");
  } else if (!foreign.empty()) {
    what = base::Sprintf("the DNS names %s as its name servers", base::Join(named, ", "));
  } else {
    if (named.size() == own.size()) return std::vector<std::string>{};
    std::vector<std::string> missing;
    for (const auto& n : own)
      if (std::find(named.begin(), named.end(), n) == named.end()) missing.push_back(n);
    return std::vector<std::string>{base::Sprintf(
        "%s is delegated to only %d of the hosted zone's %d name servers; add the others at the domain's registrar:%s",
        domain, named.size(), own.size(), indented(missing))};
  }
  return base::Err(base::Error(base::Sprintf(
      "%s is not delegated to the hosted zone %s: %s. The certificate for %s cannot be validated until it is, and "
      "the deployment would wait on it. Set these name servers at the domain's registrar (for a subdomain, in an NS "
      "record for %s in its parent zone), then run the installer again once the DNS shows them:%s\n"
      "Where this machine's DNS shows an inside view of the domain, --skip-delegation-check deploys anyway.",
      domain, zoneId, what, hostname, domain, indented(own))));
}

base::Outcome Discover(const base::Context& ctx, const awsops::Client& client, profile::Settings& s, const StageEnv& env,
                       const DiscoverOptions& options) {
  env.Step("Looking at the account");
  auto network = awsops::DiscoverNetwork(client, ctx, s.VpcID, infra::GatewayInstanceType());
  if (!network) return base::Err(network.error());
  s.VpcID = network->VpcID;
  s.VpcCidr = network->VpcCidr;
  s.SubnetIDs = network->SubnetIDs;
  s.GatewaySubnetIDs = network->GatewaySubnetIDs;
  s.RouteTableIDs = network->RouteTableIDs;
  env.Done("VPC %s (%s), %d public subnet(s)", s.VpcID, s.VpcCidr, network->SubnetIDs.size());
  if (network->GatewaySubnetIDs.size() < network->SubnetIDs.size())
    env.Done("The gateway's instance type %s is offered in %d of their zones; it launches only there",
             infra::GatewayInstanceType(), network->GatewaySubnetIDs.size());

  if (s.HostedZoneID.empty()) {
    auto zone = awsops::FindHostedZone(client, ctx, s.DomainName);
    if (!zone) return base::Err(zone.error());
    s.HostedZoneID = *zone;
  }
  env.Done("Hosted zone %s is authoritative for %s", s.HostedZoneID, s.DomainName);

  // A zone the DNS does not lead to (the registrar still naming another
  // host's servers, or a zone deleted and made again) would leave the
  // certificate waiting on its validation record, and the stack with it.
  if (!options.CheckDelegation) {
    env.Warn("Not checking that the DNS leads to the hosted zone %s (--skip-delegation-check)", s.HostedZoneID);
  } else {
    // A zone that cannot be read is left to the deployment to report: the
    // check only spares a wait, and a policy without GetHostedZone must not
    // stop an installation that would go through.
    auto zone = awsops::ReadHostedZone(client, ctx, s.HostedZoneID);
    if (!zone) {
      env.Warn("Could not check that the DNS leads to the hosted zone: %s", zone.error().Text());
    } else {
      auto warnings = DelegationProblems(*zone, s.HostedZoneID, s.DomainName, env.NameServers(zone->Name));
      if (!warnings) return base::Err(warnings.error());
      for (const auto& w : *warnings) env.Warn("%s", w);
      if (warnings->empty()) env.Done("The DNS delegates %s to the hosted zone's name servers", zone->Name);
    }
  }

  if (auto st = profile::ValidateNetwork(s); !st) return st;
  return tunnelSubnetFree(ctx, client, s);
}

base::Result<std::string> StageKey(const std::string& profile, const std::string& key) {
  std::string dir = platform::layout::StagingDir(profile);
  std::string parentPath = std::filesystem::path(dir).parent_path().string();
  std::string name = std::filesystem::path(dir).filename().string();

  auto parent = privateDir(-1, "", parentPath);
  if (!parent) return base::Err(parent.error());
  Fd parentFd{*parent};
  auto own = privateDir(parentFd.fd, name, dir);
  if (!own) return base::Err(own.error());
  Fd dirFd{*own};

  std::string path = dir + "/client.key";
  auto fail = [&](const char* op, int err) {
    return base::Err(base::Errorf("Could not stage the client key: %w", base::SysError(op, path, err)));
  };
  // A key left by an earlier run is replaced by a file made afresh, so its
  // mode and owner are this run's.
  if (::unlinkat(dirFd.fd, "client.key", 0) != 0 && errno != ENOENT) return fail("remove", errno);
  Fd file{::openat(dirFd.fd, "client.key", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return fail("open", errno);
  if (::fchmod(file.fd, 0600) != 0) return fail("chmod", errno);
  std::string content = key + "\n";
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(file.fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0) return fail("write", errno);
  return path;
}

base::Result<std::string> recordPublicKey(const std::string& profile, const std::string& publicKey) {
  if (publicKey.empty()) return base::Err(base::Error("`wg pubkey` produced nothing."));
  if (!makeProfileDir(profile::ProfileDir(profile))) return publicKey;
  (void)base::ReplaceFile(profile::PublicKeyPath(profile), publicKey + "\n", 0644);
  return publicKey;
}

base::Result<std::string> EnsureClientKey(profile::Settings& s, bool interactive, const StageEnv& env) {
  env.Step("WireGuard client key for %s", s.ProfileName);

  if (auto recorded = base::ReadFile(profile::PublicKeyPath(s.ProfileName))) {
    std::string key(base::TrimSpace(*recorded));
    // A blank file records nothing: registering an empty key would only
    // put a useless peer in the list.
    if (!key.empty()) {
      env.Done("Reusing the recorded public key");
      return key;
    }
  }

  std::string keyPath = s.ClientKeyPath();
  if (auto existing = existingPrivateKey(keyPath, interactive, env)) {
    auto pub = tunnel::PublicKey(base::TrimSpace(*existing));
    if (!pub) return base::Err(base::Errorf("%s does not hold a WireGuard key: %w", keyPath, pub.error()));
    env.Done("Reusing the existing key");
    return recordPublicKey(s.ProfileName, *pub);
  }

  auto key = tunnel::GenerateKey();
  if (!key) return base::Err(base::Errorf("Could not generate a WireGuard key: %w", key.error()));
  auto staged = StageKey(s.ProfileName, *key);
  if (!staged) return base::Err(staged.error());
  s.StagedKeyPath = *staged;
  env.Done("Key generated");
  auto pub = tunnel::PublicKey(*key);
  if (!pub) return base::Err(base::Errorf("Could not derive the public key: %w", pub.error()));
  return recordPublicKey(s.ProfileName, *pub);
}

std::map<std::string, std::string> StackParameters(const profile::Settings& s) {
  std::map<std::string, std::string> p = {
      {"ServiceDomainName", s.DomainName},
      {"HostedZoneId", s.HostedZoneID},
      {"VpcId", s.VpcID},
      {"VpcCidr", s.VpcCidr},
      {"SubnetIds", joinList(s.SubnetIDs)},
      {"GatewaySubnetIds", joinList(s.GatewaySubnetIDs)},
      {"RouteTableIds", joinList(s.RouteTableIDs)},
      {"VpnCidr", s.VpnCidr},
      {"GatewayVpnAddress", s.GatewayAddress},
      {"ServicePort", s.ServicePort},
      {"TlsListenerPort", std::to_string(s.ServiceMapping().second)},
      {"HealthCheckPath", s.HealthCheckPath},
      {"AlarmEmail", s.AlarmEmail},
      {"AlarmWebhook", s.AlarmWebhook},
      {"AlarmOnTunnelDown", s.AlarmOnTunnelDown ? "true" : "false"},
      {"IdleTimeoutMinutes", std::to_string(s.IdleTimeoutMinutes)},
      {"AppPrincipalArn", s.AppPrincipalArn},
      {"GatewayStartCapacity", ""},
  };
  auto mappings = s.TcpMappings();
  for (int i = 1; i <= kTcpSlots; ++i) {
    std::string published = "0", local = "1";
    if (static_cast<std::size_t>(i) <= mappings.size()) {
      published = std::to_string(mappings[i - 1].Published);
      local = std::to_string(mappings[i - 1].Local);
    }
    p["TcpPort" + std::to_string(i)] = published;
    p["TcpTargetPort" + std::to_string(i)] = local;
  }
  // One list a family, padded with empty entries to the template's slots.
  std::vector<std::string> v4, v6;
  for (const auto& network : s.AllowedNetworks()) {
    auto net = base::ParseCIDR(network);
    (net && !net->v4 ? v6 : v4).push_back(net ? net->String() : network);
  }
  v4.resize(std::max(v4.size(), profile::kMaxAllowPerFamily));
  v6.resize(std::max(v6.size(), profile::kMaxAllowPerFamily));
  p["AllowFrom"] = base::Join(v4, ",");
  p["AllowFromIpv6"] = base::Join(v6, ",");
  return p;
}

bool ReplacesLoadBalancer(const std::map<std::string, std::string>& outputs) {
  return !outputs.empty() && !outputs.contains("LoadBalancerSecurityGroup");
}

ImageChoice ChooseImage(const std::string& latest, const std::optional<awsops::StackParameterValue>& held, bool newImage) {
  ImageChoice choice;
  choice.OnCreate = latest;
  if (!held) return choice;
  const bool looked = !held->Resolved.empty();
  const std::string current = looked ? held->Resolved : held->Value;
  if (newImage && current != latest) {
    choice.OnUpdate = latest;
    choice.Lines.push_back(base::Sprintf("The gateway runs %s now, the latest Amazon Linux image (it ran %s)", latest, current));
    return choice;
  }
  if (looked) {
    choice.OnUpdate = current;
    choice.Lines.push_back(base::Sprintf("The gateway's image, %s, is kept from now on, where it was looked up again on "
                                         "every update",
                                         current));
  }
  if (newImage) {
    choice.Lines.push_back(base::Sprintf("The gateway already runs the latest Amazon Linux image, %s", current));
  } else if (current != latest) {
    choice.Lines.push_back(base::Sprintf("A newer Amazon Linux image, %s, is out; the gateway keeps %s. Install with "
                                         "--new-image to move to it: the gateway is replaced, and tunnels drop until "
                                         "it is back",
                                         latest, current));
  }
  return choice;
}

namespace {

// DNS names compare without regard to case or a final dot.
bool sameHostname(std::string_view a, std::string_view b) {
  auto plain = [](std::string_view n) {
    if (n.ends_with(".")) n.remove_suffix(1);
    return base::ToLowerASCII(n);
  };
  return plain(a) == plain(b);
}

}  // namespace

base::Outcome Deploy(const base::Context& ctx, const awsops::Client& client, profile::Settings& s, const StageEnv& env,
                     const DeployOptions& options) {
  env.Step("Deploying %s (this takes a few minutes)", s.StackName);
  // The hostname an existing stack served until now, and where it pointed:
  // once a new name is in place the old record goes, so a renamed deployment
  // leaves no old name answering for it, nor (after its deletion) dangling.
  std::string oldHost, oldZone, oldLb, oldLbZone;
  std::optional<awsops::StackParameterValue> heldImage;
  if (auto before = awsops::StackOutputs(client, ctx, s.StackName)) {
    if (ReplacesLoadBalancer(*before)) env.Info("%s", kLoadBalancerReplaced);
    oldLb = (*before)["LoadBalancerDnsName"];
    oldLbZone = (*before)["LoadBalancerHostedZoneId"];
    // The stack's image is what an update keeps: not knowing it would send
    // the parameter's old text as an image.
    auto held = awsops::StackParameterValues(client, ctx, s.StackName);
    if (!held) return base::Err(base::Errorf("Could not read the gateway's image from the stack: %w", held.error()));
    if (auto v = held->find("ServiceDomainName"); v != held->end()) oldHost = v->second.Value;
    if (auto v = held->find("HostedZoneId"); v != held->end()) oldZone = v->second.Value;
    if (auto v = held->find("GatewayImageId"); v != held->end()) heldImage = v->second;
  }
  auto latest = awsops::PublicParameter(client, ctx, infra::kGatewayImageParameter);
  if (!latest && heldImage && !options.NewImage) {
    // An update keeps the stack's image and needs no look-up: a failed one
    // (a key of an identity stack made before the installer read the image
    // itself, a passing fault) costs only the news of a newer release.
    env.Warn("Could not look up the latest Amazon Linux image (%s), so a newer one would go unmentioned: %v",
             infra::kGatewayImageParameter, latest.error());
    latest = heldImage->Resolved.empty() ? heldImage->Value : heldImage->Resolved;
  }
  if (!latest)
    return base::Err(base::Errorf("Could not look up the latest Amazon Linux image (%s): %w", infra::kGatewayImageParameter,
                                  latest.error()));
  ImageChoice image = ChooseImage(*latest, heldImage, options.NewImage);
  std::map<std::string, std::string> parameters = StackParameters(s);
  if (image.OnUpdate) parameters["GatewayImageId"] = *image.OnUpdate;
  const std::map<std::string, std::string> onCreate = {
      {"GatewayImageId", image.OnCreate},
      {"GatewayStartCapacity", s.IdleTimeoutMinutes > 0 ? "1" : ""},
  };
  std::string body = env.Template.empty() ? infra::TemplateForDeploy() : env.Template;
  // With the deploy identity in the account, CloudFormation builds the stack
  // with its service role and the stack's roles carry its boundary; the
  // users' own keys may do nothing else. Without it (an administrator's
  // account), the caller's rights build the stack.
  auto role = awsops::FindServiceRole(client, ctx);
  if (!role) return base::Err(base::Errorf("The deployment failed: %w", role.error()));
  std::string roleArn;
  if (*role) {
    roleArn = (*role)->Arn;
    parameters["PermissionsBoundary"] = (*role)->Boundary;
    env.Info("CloudFormation builds the stack with the deploy identity's role %s", awsops::kServiceRole);
  }
  auto progress = [&env](const std::string& line) { env.Info("%s", line); };
  auto waiting = std::make_optional<ui::InterruptNote>(
      *env.Sys.Console, base::Sprintf("CloudFormation goes on with the stack %s without this run", s.StackName));
  auto created = awsops::DeployStack(client, ctx, s.StackName, body, parameters, onCreate, progress, roleArn);
  if (!created) {
    // A resource the service role was refused fails the stack, and
    // CloudFormation says which call was refused only in the event's reason
    // (no code): the certificate's validation record under a domain the
    // identity stack was not given.
    if (*role && created.error().Contains("route53:ChangeResourceRecordSets"))
      return base::Err(base::Errorf("The deployment failed: %w. The deploy identity writes records only under the domains "
                                    "it was given: update the identity stack's PublishDomains parameter with the domain "
                                    "of %s (see the README, \"An AWS identity to install with\")",
                                    created.error(), s.DomainName));
    return base::Err(base::Errorf("The deployment failed: %w", created.error()));
  }
  env.Done("Stack deployed");
  waiting.reset();
  if (*created) {
    env.Info("The gateway runs %s, the latest Amazon Linux image; later installs keep it", image.OnCreate);
  } else {
    for (const auto& line : image.Lines) env.Info("%s", line);
  }
  if (*created && onCreate.at("GatewayStartCapacity") == "1") {
    // The group started with its instance; from here on the idle timeout and
    // wake set its capacity, and no update names it.
    env.Info("Leaving the gateway's capacity to the idle timeout and wake from now on");
    if (auto st = awsops::DeployStack(client, ctx, s.StackName, body, parameters, progress, roleArn); !st)
      env.Warn("The stack still names the gateway's capacity, which an update sets again (waking an idle gateway): "
               "%v. The next install takes it out.",
               st.error());
  }

  auto outputs = awsops::StackOutputs(client, ctx, s.StackName);
  if (!outputs) return base::Err(base::Errorf("Could not read the stack outputs: %w", outputs.error()));
  auto output = [&](const char* key) {
    auto it = outputs->find(key);
    return it == outputs->end() ? std::string() : it->second;
  };
  s.Endpoint = output("GatewayPublicIp");
  s.TargetGroupARN = output("TargetGroupArn");
  s.WakeRoleARN = output("WakeRoleArn");
  s.GatewayGroupName = output("GatewayGroupName");
  s.TcpTargetGroups = TcpTargetGroups(*outputs);
  if (s.Endpoint.empty() || s.TargetGroupARN.empty())
    return base::Err(base::Error("The stack did not report a gateway address and a target group."));
  if (!s.TcpTargetGroups.empty()) env.Done("%d extra TCP port(s) exposed", s.TcpTargetGroups.size());

  env.Step("Pointing %s at the load balancer", s.DomainName);
  std::string lbName = output("LoadBalancerDnsName"), lbZone = output("LoadBalancerHostedZoneId");
  if (auto st = awsops::changeAlias(client, ctx, "UPSERT", s.HostedZoneID, s.DomainName, lbName, lbZone); !st) {
    if (*role && st.error().IsAwsCode("AccessDenied"))
      return base::Err(base::Errorf("Could not write the DNS record for %s: %w. The deploy identity writes records only "
                                    "under the domains it was given: update the identity stack's PublishDomains "
                                    "parameter with this domain (see the README, \"An AWS identity to install with\")",
                                    s.DomainName, st.error()));
    return base::Err(base::Errorf("Could not write the DNS record for %s: %w", s.DomainName, st.error()));
  }
  s.LoadBalancerDNSName = lbName;
  s.LoadBalancerZoneID = lbZone;
  env.Done("%s is an alias for %s", s.DomainName, lbName);
  if (!oldHost.empty() && !sameHostname(oldHost, s.DomainName) && !oldZone.empty() && !oldLb.empty()) {
    // Only a record that is exactly the alias this deployment wrote matches
    // the deletion; anything else under that name is left as it is.
    // Route 53 says a record no longer holds the values given only in its
    // message, beside the code of every refused change.
    if (auto st = awsops::DeleteAlias(client, ctx, oldZone, oldHost, oldLb, oldLbZone);
        !st && st.error().IsAwsCode("InvalidChangeBatch") && st.error().Contains("do not match the current values"))
      env.Info("%s, the hostname this deployment served before, points elsewhere now and is left as it is", oldHost);
    else if (!st)
      env.Warn("%s, the hostname this deployment served before, still points at its load balancer: %v. Remove its A "
               "record by hand.",
               oldHost, st.error());
    else
      env.Done("%s, the hostname this deployment served before, no longer points at it", oldHost);
  }

  env.Step("Waiting for the gateway to publish its public key");
  ui::InterruptNote waitingForKey(*env.Sys.Console,
                                  base::Sprintf("the stack %s is deployed and %s points at it; this machine is not "
                                                "registered with its gateway yet",
                                                s.StackName, s.DomainName));
  auto key = awsops::WaitForParameter(client, ctx, s.ServerKeyParameter(), kGatewayKeyWait);
  if (!key)
    return base::Err(
        base::Errorf("%w. Check the instance's /var/log/cloud-init-output.log over SSM Session Manager.", key.error()));
  s.ServerPublicKey = *key;
  env.Done("Gateway key retrieved");
  return {};
}

base::Outcome RegisterWorkstation(const base::Context& ctx, const awsops::Client& client, const std::string& publicKey,
                                  const profile::Settings& s, const StageEnv& env) {
  env.Step("Registering %s", base::EscapeUnprintable(s.PeerLabel));
  auto peers = awsops::UpsertPeer(client, ctx, s.PeersParameter(), publicKey, s.ClientAddress, s.PeerLabel,
                                  [&env](const std::string& line) { env.Warn("%s", line); });
  if (!peers) return base::Err(base::Errorf("Could not register this machine as a peer: %w", peers.error()));
  env.Done("%d workstation(s) in the peer list", peers->size());

  int port = static_cast<int>(base::Atoi(s.ServicePort).value_or(0));
  if (auto st = awsops::RegisterTarget(client, ctx, s.TargetGroupARN, s.ClientAddress, port); !st)
    return base::Err(base::Errorf("Could not register %s behind the load balancer: %w", s.ClientAddress, st.error()));
  env.Done("%s:%s is a load balancer target", s.ClientAddress, s.ServicePort);

  for (const profile::PortMapping& m : s.TcpMappings()) {
    auto group = s.TcpTargetGroups.find(base::Sprintf("%d:%d", m.Local, m.Published));
    if (group == s.TcpTargetGroups.end()) {
      env.Warn("The stack exposes no target group for %s; nothing was registered for it.", m.String());
      continue;
    }
    if (auto st = awsops::RegisterTarget(client, ctx, group->second, s.ClientAddress, m.Local); !st)
      return base::Err(base::Errorf("Could not register %s:%d behind the load balancer: %w", s.ClientAddress, m.Local,
                                    st.error()));
    env.Done("%s:%d answers on %s:%d", s.ClientAddress, m.Local, s.DomainName, m.Published);
  }
  return {};
}

}  // namespace ferrowick::install
