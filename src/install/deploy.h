// The deployment stage: the part of installing that runs as the ordinary user
// and talks to AWS. It checks that the engine is present, finds the network
// and the hosted zone, makes sure this machine has a WireGuard key, deploys
// or updates the stack, points the hostname at the load balancer, waits for
// the gateway's public key, and registers this machine as a peer and a load
// balancer target. What it learns goes into the Settings the later stages use.
//
// Every operation reports through the stage's console. A failure returns the
// whole message for the user, prints nothing of it, and leaves what was
// already done, in AWS and on this machine, in place. Running the stage again
// repeats it: an unchanged stack is "No changes to apply", and the alias, the
// peer and the targets are written again.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "awsops/client.h"
#include "awsops/discover.h"
#include "awsops/stack.h"
#include "base/context.h"
#include "base/error.h"
#include "install/stage.h"
#include "profile/settings.h"
#include "sys/dns.h"

namespace ferrowick::install {

// The engine's path. Fails with the search's own message ("wireguard-go is
// missing. …") when there is none.
base::Result<std::string> FindEngine(const StageEnv& env = StageEnv());

// What a discovery is asked for beyond the settings.
struct DiscoverOptions {
  // Check that the DNS leads to the hosted zone (DelegationProblems). Off
  // for a resolver that shows an inside view of the domain.
  bool CheckDelegation = true;
};

// Whether the DNS leads to the hosted zone: the name servers the DNS names
// for the zone's domain (`seen`, as the system's resolver answered) against
// those the zone is served from. Fails when the DNS names none, or names one
// the zone is not served from: no certificate for `hostname` could be
// validated, and the deployment would wait on it for an hour. The message
// names the name servers to set at the registrar. Returns the lines to warn
// and go on with: when the resolver gave no answer (a network whose DNS is
// down or filtered says nothing about the delegation), and when the DNS
// names only some of the zone's servers. Names are compared without regard
// to case or a trailing dot.
base::Result<std::vector<std::string>> DelegationProblems(const awsops::HostedZone& zone, const std::string& zoneId,
                                                          const std::string& hostname, const sys::NameServerAnswer& seen);

// Fills VpcID, VpcCidr, SubnetIDs, GatewaySubnetIDs, RouteTableIDs and (when
// empty) HostedZoneID, then fails unless that is enough to deploy and the
// tunnel subnet is routed nowhere in the VPC but to this deployment's gateway.
// Unless told otherwise, the zone's delegation is checked next
// (DelegationProblems; the zone read with ReadHostedZone, the DNS asked
// through env.NameServers), before anything is deployed; a zone that
// cannot be read is only warned about.
// Fails with the network discovery's message (nothing filled), the hosted
// zone lookup's (the network filled, no zone), the delegation's (both
// filled), ValidateNetwork's, or "the
// tunnel subnet CIDR is already routed in VPC; …:" with a line for each route
// in the way (both with everything filled).
base::Outcome Discover(const base::Context& ctx, const awsops::Client& client, profile::Settings& s,
                       const StageEnv& env = StageEnv(), const DiscoverOptions& options = DiscoverOptions());

// One line for each route of the VPC into the tunnel subnet that is not this
// deployment's: a route to an instance of this stack (by its stack tag, or by
// ownGroup, the stack's gateway group, when not empty) is its own, and so is a
// route of exactly the tunnel subnet to an instance gone for good (a gateway
// stopped while idle) when stackHasSubnet (the stack exists and declares this
// tunnel subnet). Empty when the subnet is free.
std::vector<std::string> TunnelRouteProblems(const std::vector<awsops::RouteInto>& routes, const profile::Settings& s,
                                             const std::string& ownGroup, bool stackHasSubnet);

// This machine's public key: the recorded one; else the one of the private key
// at ClientKeyPath, read through sudo (asking for a password only when
// interactive); else a new key, whose private half is staged for the root
// stage (StagedKeyPath is set then). Any key found or made is recorded.
// Fails with "PATH does not hold a WireGuard key: …", "Could not generate a
// WireGuard key: …", StageKey's message, "Could not derive the public key:
// …" or recordPublicKey's, recording nothing; a key staged before the
// failure stays staged, with StagedKeyPath set.
base::Result<std::string> EnsureClientKey(profile::Settings& s, bool interactive, const StageEnv& env = StageEnv());

// What one deployment is asked for beyond the settings.
struct DeployOptions {
  // Move the gateway to the latest Amazon Linux image, which replaces its
  // instance. Otherwise an existing stack keeps the image it has.
  bool NewImage = false;
};

// The gateway's image for one deployment, from the latest Amazon Linux image
// and what an existing stack holds (`held`, nullopt without a stack).
struct ImageChoice {
  std::string OnCreate;                 // when the stack is created
  std::optional<std::string> OnUpdate;  // on an update; nullopt keeps the stack's (UsePreviousValue)
  std::vector<std::string> Lines;       // what to tell the user after an update
};
// A create takes `latest`. An update keeps the stack's image: a stack of an
// earlier version, whose parameter named the public parameter and so was
// looked up again on every update, gets the image it resolved to, which
// replaces nothing. With newImage, an update takes `latest` too.
ImageChoice ChooseImage(const std::string& latest, const std::optional<awsops::StackParameterValue>& held, bool newImage);

// Deploys the stack and writes the alias; fills Endpoint, TargetGroupARN,
// WakeRoleARN, GatewayGroupName, TcpTargetGroups, LoadBalancerDNSName,
// LoadBalancerZoneID and ServerPublicKey. Waits up to 5 minutes for the gateway's key.
// The gateway's image is looked up first (ChooseImage). A stack created
// with an idle timeout names its group's desired capacity (one instance,
// where its minimum of none would start it empty) only for the create: an
// update at once takes it out, as every later one leaves it out, since
// CloudFormation sets a named capacity again on every update, waking an idle
// gateway. An update without NewImage only warns when the look-up fails: it
// keeps the stack's image anyway. Fails with "Could not read the gateway's
// image from the stack: …", "Could not look up the latest Amazon Linux image
// (NAME): …", "The deployment failed: …", "Could not read the stack outputs:
// …", "The stack did not report a gateway address and a target group.",
// "Could not write the DNS record for HOST: …" or the key wait's message
// followed by ". Check the instance's /var/log/cloud-init-output.log over SSM
// Session Manager."; the stack and the fields filled before the failing step
// stay as they are (no DNS record is written for a stack without a gateway).
base::Outcome Deploy(const base::Context& ctx, const awsops::Client& client, profile::Settings& s,
                     const StageEnv& env = StageEnv(), const DeployOptions& options = DeployOptions());

// The template parameters, built afresh from the settings. Every TCP slot is
// sent ("0" and "1" when unused), so an emptied slot's resources go; the
// group's start capacity is sent empty (only a create names it).
std::map<std::string, std::string> StackParameters(const profile::Settings& s);

// Whether deploying over a stack with these outputs replaces its load
// balancer: one made before the load balancer had a security group of its own
// (it reports none) can never be given one, so CloudFormation makes a new one
// and the hostname is unreachable until its alias follows. No outputs: no
// stack yet, nothing replaced.
bool ReplacesLoadBalancer(const std::map<std::string, std::string>& outputs);
inline constexpr const char* kLoadBalancerReplaced =
    "The load balancer is replaced by one with its own security group (a load balancer made without one can never be "
    "given one): the hostname is unreachable for a few minutes while the new one comes up and its alias follows";

// "local:published" → target group ARN, from the stack outputs.
inline std::map<std::string, std::string> TcpTargetGroups(const std::map<std::string, std::string>& outputs) {
  return awsops::TcpTargetGroups(outputs);
}

// Adds this machine to the peer list and registers it as a target of the
// service's group and of each extra TCP port's group (a mapping without a
// group is only warned about). Fails with "Could not register this machine as
// a peer: …" or "Could not register ADDRESS[:PORT] behind the load balancer:
// …"; the peer and the targets registered before stay registered.
base::Outcome RegisterWorkstation(const base::Context& ctx, const awsops::Client& client, const std::string& publicKey,
                                  const profile::Settings& s, const StageEnv& env = StageEnv());

// Makes the staging directory, and its ferrowick-staging parent, when they are
// missing (mode 0700), and refuses either one that is a symbolic link, belongs
// to another user or is not mode 0700: the private key goes nowhere another
// user could reach or redirect. Then puts `key` and a newline in client.key
// (0600), replacing an earlier file, and returns its path. The error is the
// whole message for the user: "Could not create DIR: …", "Refusing to stage
// the client key in DIR: …" or "Could not stage the client key: …".
base::Result<std::string> StageKey(const std::string& profile, const std::string& key);

// Writes the key and a newline to the profile's client.pub (0644), creating
// the profile directory (0755) when needed; a failure to write is ignored.
// Returns the key. An empty key fails with "`wg pubkey` produced nothing.",
// writing nothing.
base::Result<std::string> recordPublicKey(const std::string& profile, const std::string& publicKey);

}  // namespace ferrowick::install
