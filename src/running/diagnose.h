// The diagnostics report: a plain-text account of one VPN profile for a
// support conversation (the machine, the installed files, the profile's
// configuration, the tunnel, the published service, AWS, the local networks
// and the supervisor). It changes nothing and never fails: every probe that
// fails is shown in its field.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "awsops/peers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "platform/platform.h"
#include "sys/process.h"
#include "sys/services.h"
#include "tunnel/collisions.h"
#include "tunnel/conf.h"
#include "tunnel/uapi.h"

namespace ferrowick::running {

// The report's lines.
class Report {
 public:
  // An empty line, then "── NAME ───…" 62 characters wide for a short name.
  void section(const std::string& name);
  // "  LABEL…(22) VALUE"; an empty label makes a continuation line.
  template <class... A>
  void field(const std::string& label, std::string_view format, const A&... args) {
    addField(label, base::Sprintf(format, args...));
  }
  void raw(const std::string& line) { lines_.push_back(line); }
  // The lines joined with "\n", and a final "\n".
  std::string Text() const;

 private:
  void addField(const std::string& label, const std::string& value);
  std::vector<std::string> lines_;
};

struct DiagnoseOptions {
  std::string ProfileName;
  std::string StackName;
  std::string AWSProfile;
  std::string Region;
  bool SkipAWS = false;
  std::string Version;  // the program's version text
};

// The AWS questions the report asks, on one client.
struct DiagnoseCloud {
  std::function<base::Result<std::string>()> Identity;
  std::function<base::Result<std::map<std::string, std::string>>(const std::string& stack)> StackOutputs;
  std::function<base::Result<std::vector<awsops::Peer>>(const std::string& parameter)> Peers;
  std::function<base::Result<std::string>(const std::string& targetGroup, const std::string& id)> TargetHealth;
};

// What the report looks at; the defaults are the running system's.
struct DiagnoseEnv {
  // The platform, the clock, and Sys.Run for the tools the report quotes.
  sys::Services Sys;
  // Prepended to every machine path examined (the files' names in the
  // report stay the real ones).
  std::string Root;
  std::function<std::string()> Hostname;  // empty when it cannot be read
  std::function<unsigned()> EffectiveUID;
  std::function<std::string(const std::string& iface)> Device;
  std::function<bool(const std::string& address)> AddressPresent;
  std::function<base::Result<tunnel::Status>(const std::string& iface)> Report;
  // One GET with a 5-second limit: the answer's status line ("200 OK"), or
  // the transport's error.
  std::function<base::Result<std::string>(const std::string& url)> Probe;
  std::function<base::Result<std::vector<tunnel::Network>>(const std::vector<std::string>& skip)> LocalNetworks;
  std::function<std::string(const std::string& profile)> ProfileRegion;
  std::function<base::Result<DiagnoseCloud>(const std::string& profile, const std::string& region)> Connect;

  explicit DiagnoseEnv(const base::Context& ctx);
};

// "arn:aws:iam::…9012:user/x": the account part of an ARN down to its last
// four characters; any other text unchanged.
std::string maskAccount(const std::string& arn);

// The report's text.
std::string Diagnose(const base::Context& ctx, const DiagnoseOptions& o, const DiagnoseEnv& env);

}  // namespace ferrowick::running
