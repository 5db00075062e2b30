// What the installer's stages act through: the console they report to and
// ask on, the machine (its tools, where the engine is looked for), the store
// of the application's own AWS key, the stack template they deploy, and the
// DNS they check the hosted zone's delegation with. The
// defaults are the process's own; tests replace each part. A stage that
// cannot go on returns its message as an error; the command that ran it
// reports it and ends the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/secret_store.h"
#include "sys/dns.h"
#include "sys/services.h"
#include "tunnel/lifecycle.h"

namespace ferrowick::install {

struct StageEnv {
  // The console reported to and asked on, the platform whose tools run
  // (sudo), the clock.
  sys::Services Sys;
  // The running program, beside which an engine is looked for; empty means
  // the running executable.
  std::string SelfPath;
  // The store of the application's own key; null means the platform's store.
  base::SecretStore* Secrets = nullptr;
  // The stack template; empty means the one the program carries.
  std::string Template;
  // What the DNS names as a domain's name servers: the system's resolver.
  sys::NameServerLookup NameServers = sys::LookupNameServers;

  template <class... A>
  void Step(std::string_view format, const A&... args) const { Sys.Step(format, args...); }
  template <class... A>
  void Done(std::string_view format, const A&... args) const { Sys.Done(format, args...); }
  template <class... A>
  void Warn(std::string_view format, const A&... args) const { Sys.Warn(format, args...); }
  template <class... A>
  void Info(std::string_view format, const A&... args) const { Sys.Info(format, args...); }

  // The secret store to use: Secrets, or the platform's own (made once).
  base::SecretStore& Store() const;
  // Where the tunnel's lifecycle looks for an engine: this platform, this
  // program, as this process's user.
  tunnel::Machine Tunnel() const;

 private:
  mutable std::shared_ptr<base::SecretStore> own_;
};

}  // namespace ferrowick::install
