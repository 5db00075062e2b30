// Raising and dropping one WireGuard interface: find and start the userspace
// engine, configure it over its socket, give the device its address, MTU and
// routes; drop it by removing the socket, which stops the engine. Every step
// can be repeated on a running tunnel, so the app, the supervisor and a user
// at the terminal may all act on the same tunnel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/platform.h"
#include "tunnel/conf.h"
#include "tunnel/uapi.h"

namespace ferrowick::tunnel {

struct InterfaceSpec {
  std::string Name;     // the tunnel's own name ("wg0"); names the name file
  std::string Engine;   // the engine to start; empty: search for one
  std::string Address;  // IPv4 without prefix; empty: no address, MTU or up step
  std::int64_t MTU = 0;
  tunnel::Config Config;
};

// Where the lifecycle acts: the platform's tools, the engine's run directory,
// the clock its polls sleep on, the program's own path (for finding an
// engine beside it; empty means the running executable), and whether the
// engine will run as root, which decides which engines may be run at all.
struct Machine {
  const platform::Platform* Platform = &platform::Current();
  std::string RunDir = std::string(kRunDir);
  base::Context Ctx;
  std::string SelfPath;
  bool AsRoot = ::geteuid() == 0;
};

// A tunnel's lock: the file NAME.lock beside the engine's socket, held with
// flock. Raising and dropping take it, so the app's helper, the supervisor
// and a user acting on the same tunnel at once take turns instead of starting
// two engines or adding one address twice. Released when destroyed; an
// engine started under it does not inherit it.
class TunnelLock {
 public:
  TunnelLock(TunnelLock&&) noexcept = default;
  TunnelLock& operator=(TunnelLock&&) = delete;

 private:
  friend base::Result<TunnelLock> LockTunnel(std::string_view name, const Machine& host);
  // Closing the only descriptor of the open file releases the lock.
  explicit TunnelLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Whether `name` can name a tunnel on `p`. Fails with "the tunnel has no
// name" or `"NAME" is not a usable interface name: RULE`.
base::Outcome CheckInterfaceName(std::string_view name, const platform::Platform& p = platform::Current());

// Everything about `spec` that can be known before anything runs: its name,
// its keys (as UAPIRequest converts them) and its values (CheckValues).
// Fails with the first problem found, in one line.
base::Outcome Check(const InterfaceSpec& spec, const platform::Platform& p = platform::Current());

// Whether the listen port of a tunnel whose engine is not running is free:
// "the listen port N is already in use" when another program holds it. A
// fresh engine binds its port only after it has answered its configuration,
// and then merely logs a failure, so this is the only place it can be told.
base::Outcome CheckListenPort(const InterfaceSpec& spec, const Machine& host);

// Waits for the tunnel's lock and takes it, creating the run directory
// (mode 0700) when it is missing. Fails, touching nothing, on a name
// CheckInterfaceName refuses; else with "creating DIR: ..." or "locking PATH: ...".
base::Result<TunnelLock> LockTunnel(std::string_view name, const Machine& host = Machine());

// Checks the InterfaceSpec (Check), takes the tunnel's lock, starts the engine unless
// the tunnel already runs, then configures it and applies address and routes.
// One that fails the check changes nothing: no directory, lock, engine or
// device is made. Raising a tunnel that is
// already up reconfigures it when its configuration differs (a changed peer
// replaces the old one), leaves the engine untouched when it does not (its
// sessions and handshakes go on), and accepts the address and routes it
// already has. A socket left by an engine
// that was killed (nobody listens on it) is removed and a new engine started.
// Nothing is undone on a later failure: running it again continues from
// where it stopped.
base::Outcome Up(const InterfaceSpec& spec, const Machine& host = Machine());
// The same, for a caller that already holds the tunnel's lock.
base::Outcome Up(const InterfaceSpec& spec, const TunnelLock& held, const Machine& host = Machine());

// Takes the tunnel's lock, removes the engine's socket (the engine stops) and
// waits up to 5 s for the device to go. A tunnel that is not running is
// already down. A name CheckInterfaceName refuses fails before any file is
// touched.
base::Outcome Down(std::string_view name, const Machine& host = Machine());

// The engine to start: the explicit path when it is executable, else the
// first executable candidate beside this program, in an app bundle, in a
// checkout, under /usr/local/lib/ferrowick, in the installed app; else PATH.
//
// As root (host.AsRoot) the sudoers rule lets a user start this without a
// password, so an engine the user could change would be a password-free way
// to root: the engine beside the privileged helper comes first, every
// candidate (and an explicit path) must pass sys::RootOnlyExecutable and is
// run by its real path, and PATH is never searched. When nothing passes, the
// error names each engine found and why it was refused, and says how to put
// a root-owned one in place.
base::Result<std::string> Engine(std::string_view explicitPath, const Machine& host = Machine());

// The engine an installation copies beside the privileged helper: the first
// executable candidate above, whoever owns it (the administrator's password
// vouches for the copy), and PATH only when not root.
base::Result<std::string> EngineToInstall(const Machine& host = Machine());

// Whether some interface of the machine, up or down, carries the IPv4
// `address` (as text, "10.100.0.2"), read from the system's interface list
// without starting a process. Needs no root.
bool AddressPresent(std::string_view address);

// Whether the machine has a network interface of this name, ours or not.
bool InterfaceExists(std::string_view name);

// Whether `name` is a network interface of the machine that is no tunnel of
// this program: it exists, yet no engine of ours runs under that name, no
// configuration file in /etc/wireguard names it (visible to root only), and
// the caller does not claim it (`claimed`: a profile uses the name). Such an
// interface (eth0, lo) is never raised, dropped or reported as a tunnel.
bool ForeignInterface(std::string_view name, bool claimed, const Machine& host = Machine());

struct DetachedResult {
  std::string Output;  // standard output and error together, trimmed
  base::Outcome Outcome;
};
// Runs a program to its exit with its output in a temporary file, never a
// pipe: an engine that puts itself in the background keeps its inherited
// output open for as long as it runs. `env` entries ("NAME=value") take
// precedence over the process's own.
DetachedResult runDetached(const std::string& program, const std::vector<std::string>& env,
                           const std::vector<std::string>& args);

}  // namespace ferrowick::tunnel
