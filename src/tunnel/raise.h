// The one way a tunnel is raised from its configuration file: load it,
// refuse when it would take over a network this machine is on, raise it.
#pragma once

#include <string>

#include "base/error.h"
#include "tunnel/conf.h"
#include "tunnel/lifecycle.h"

namespace ferrowick::tunnel {

// `configPath` empty means "/etc/wireguard/IFACE.conf". Refuses, before
// anything is read, a name the platform cannot have, and, before anything is
// made or started, a configuration that fails tunnel::Check, with its error.
// Holds the tunnel's lock (tunnel::LockTunnel) from the network check to the
// end of raising.
base::Outcome RaiseTunnel(const std::string& iface, const std::string& configPath,
                         const tunnel::Machine& host = tunnel::Machine());

// Fails when the tunnel's address or allowed networks overlap a network of
// this machine (other than the tunnel's own device). When the machine's
// networks cannot be listed, logs that and lets the tunnel be raised.
base::Outcome CheckLocalNetworks(const std::string& iface, const tunnel::ConfigFile& c,
                                const tunnel::Machine& host = tunnel::Machine());

}  // namespace ferrowick::tunnel
