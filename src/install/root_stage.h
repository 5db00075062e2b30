// The root stage of the installer: the root-owned files that let a tunnel
// run (its configuration, its private key, the sudoers rule), the privileged
// helper those files name, and the supervisor job under the service manager.
//
// It runs in one of two ways. Root mode is the installer's "root" stage, run
// as root: files are written directly and the key is placed with care.
// Sudo mode is the interactive "all" stage, run as the user: every root-owned
// file goes through sudo, which may ask for the password on the terminal.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/platform.h"
#include "profile/settings.h"
#include "sys/services.h"

namespace ferrowick::install {

enum class RootMode { kRoot, kSudo };

// The machine the stage works on. Left at its defaults it is the running
// system; tests put `root` under a temporary directory, point the platform's
// tools at recording fakes and give a console over files.
struct RootTarget {
  // The platform whose tools run, the console reported to, and the clock the
  // waits for the service manager sleep on.
  sys::Services Sys;
  // Prepended to every machine path that is read, written or removed
  // (/etc/wireguard, /etc/sudoers.d, the helper, the job file). The files'
  // contents always name the real paths.
  std::string Root;
  // The running program, copied to the helper path. Empty: the helper cannot
  // be installed and the stage fails before writing anything.
  std::string Program;
  // The engine to copy beside the helper (tunnel::EngineToInstall). Empty:
  // the stage fails with the engine's error before writing anything.
  std::string Engine;

  std::string Path(const std::string& machinePath) const { return Root + machinePath; }
};

// The text of the profile's tunnel configuration: address, MTU 1380, the key
// file at ClientKeyPath, and one peer, the gateway, at Endpoint:51820 with
// the tunnel subnet and the VPC's network and a 25-second keepalive.
std::string TunnelConfig(const profile::Settings& s);

// The sudoers rule: a fixed comment, then for each interface of `profiles`
// (non-empty, no repeats, byte order) one line letting `user` run exactly
// "HELPER tunnel up IFACE" and "HELPER tunnel down IFACE" as root without a
// password. The helper is the platform's helper path unless given.
std::string SudoersFile(const std::vector<profile::Settings>& profiles, const std::string& user);
std::string SudoersFile(const std::vector<profile::Settings>& profiles, const std::string& user, const std::string& helper);

// Whether `user` and every interface name of `profiles` stay one plain word
// of sudoers syntax; the rule is only ever built from names that pass.
base::Outcome CheckRuleNames(const std::vector<profile::Settings>& profiles, const std::string& user);

// Runs the real visudo (-c -f) on `text` in a private temporary directory,
// removed on every way out. Fails with "visudo rejected the generated
// rule:\n" and visudo's output, or with the error of making the directory.
base::Outcome ValidateSudoers(const std::string& text);
base::Outcome ValidateSudoers(const std::string& text, const platform::Platform& platform);

// Puts a root-owned copy of host.program at the platform's helper path, mode
// 0755, in a directory that only root can change, when the copy there is
// missing or differs; reports "Privileged helper installed at PATH" when it
// wrote one. Root mode refuses a helper directory (or one above it) that
// someone other than root could change; sudo mode creates the directory
// through `sudo install -d`. Repeating it changes nothing.
base::Outcome InstallHelper(RootMode mode, const RootTarget& host = {});

// The same for the engine: a root-owned copy of host.engine at the
// platform's HelperEnginePath, mode 0755, the only engine root runs without
// a search through places others could write; reports "Engine installed at
// PATH" when it wrote one. Run after InstallHelper, which makes and checks
// the directory they share.
base::Outcome InstallEngine(RootMode mode, const RootTarget& host = {});

// Writes the root files for `s`, whose sudoers rule names `user`:
//   - the rule covers every installed profile (the stored ones, with `s` in
//     place of its own stored record) and is checked by visudo first; a
//     rejected rule, a user or interface name that is not plain, or (root
//     mode) no key to be had fails before anything is written;
//   - root mode places the key: an old /etc/wireguard/client.key is moved to
//     the profile's key path, an existing key wins over a staged one (which
//     is discarded with a warning), and a staged key is accepted only as a
//     plain file owned by `user`; sudo mode installs a staged key whenever
//     there is one;
//   - then the helper, the engine beside it, the tunnel configuration
//     (0600), the rule (0440) and the key (0600) are written in that order, the staged key is removed,
//     and the supervisor job is installed when any profile is supervised and
//     removed otherwise.
// The first failure is returned; files already written stay.
base::Outcome WriteRootFiles(const std::string& user, RootMode mode, const profile::Settings& s, const RootTarget& host = {});

// The launchd job that runs the helper's "supervise" at boot and whenever
// it exits, logging to /var/log/ferrowick-supervisor.log. The three values
// are escaped for XML.
std::string SupervisorPlist(const std::string& helper, const std::string& storeDir, const std::string& user);
// The systemd unit with the same program arguments, restarted always, its
// output appended to the same log.
std::string SupervisorUnit(const std::string& helper, const std::string& storeDir, const std::string& user);

// As root: writes the platform's job file (0644) for the installed helper,
// the store directory and `wakeUser`, and (re)loads it. Where the service
// manager drains an unloaded job after saying it is done (launchd), the job
// is waited out (up to 10 s) before it is loaded again, and a load refused
// while it drains is tried again, up to five times a second apart. Fails with "the
// supervisor needs the path of the profile store", when the helper is not a
// root-owned file at the helper path (the job never names anything else),
// with the writer's error, or with "launchctl refused the supervisor: OUTPUT"
// ("systemctl refused …" on Linux).
base::Outcome InstallSupervisor(const std::string& storeDir, const std::string& wakeUser, const RootTarget& host = {});

// The same in either mode: sudo mode writes the job file and runs the
// service manager through sudo, attached to the terminal.
base::Outcome InstallSupervisor(RootMode mode, const std::string& storeDir, const std::string& wakeUser,
                                const RootTarget& host = {});

// Unloads the job and deletes its file (through sudo in sudo mode), then
// reports "Supervisor removed"; outcomes are ignored. Without a job file it
// does nothing and prints nothing.
void RemoveSupervisor(RootMode mode, const RootTarget& host = {});

}  // namespace ferrowick::install
