// What differs between macOS and Linux, behind one small interface. Code above
// this seam asks the platform and never tests the operating system itself.
// Both implementations exist on every machine: tests construct either one,
// with a prefix that points its fixed tool paths at recording fake tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowick::platform {

class Platform {
 public:
  explicit Platform(std::string toolPrefix = "") : prefix_(std::move(toolPrefix)) {}
  virtual ~Platform() = default;

  // The group that owns root's files: "wheel" on macOS, "root" on Linux.
  virtual std::string RootGroup() const = 0;
  // The command that names the user at the console, for a root process that
  // sudo did not start; empty when the platform has none.
  virtual std::vector<std::string> ConsoleUserCommand() const = 0;
  // The user behind a root process, as its environment tells it without
  // running anything (pkexec's PKEXEC_UID on Linux); nullopt when unknown.
  virtual std::optional<std::string> ConsoleUserFromEnvironment() const = 0;

  // A command printing the owner and group of `path` as "user:group".
  virtual std::vector<std::string> FileOwnerCommand(const std::string& path) const = 0;
  // Where the system names its release: the label it goes by and either a
  // command that prints the name when it succeeds or a file on the machine
  // that holds it; and the names found in that output or file.
  struct ReleaseSource {
    std::string Label;
    std::vector<std::string> Command;
    std::string File;
  };
  virtual ReleaseSource SystemRelease() const = 0;
  virtual std::vector<std::string> SystemReleaseNames(const std::string& text) const = 0;

  // Where the profile store lives for the user whose HOME is set (empty
  // when neither HOME nor, on Linux, XDG_DATA_HOME says).
  virtual std::string AppConfigDir() const = 0;
  // The engine inside the installed app.
  virtual std::string AppEnginePath() const = 0;
  // The root-owned copy of the program that sudo and the service manager run.
  virtual std::string HelperPath() const = 0;
  // The root-owned engine beside it, the one engine root runs without asking
  // (the helper finds it first, as the engine beside its own program).
  std::string HelperEnginePath() const;
  // The directory that holds this user's secrets, one file each; nullopt
  // where the system keeps them itself (the login Keychain on macOS).
  virtual std::optional<std::string> SecretFileDir() const = 0;

  // Whether `name` can name a tunnel here. The name becomes a file name in the
  // engine's run directory and, where the device carries it, the network
  // device's own name, so it is never a path.
  virtual bool ValidInterfaceName(std::string_view name) const = 0;
  // The rule above in words, for the message that refuses a name.
  virtual std::string InterfaceNameRule() const = 0;

  // Starting the engine: the arguments after its path for a tunnel, and
  // whether the engine itself writes the tunnel's name file (through
  // WG_TUN_NAME_FILE) or the caller must, once the engine is running.
  virtual std::vector<std::string> EngineArgs(const std::string& tunnel) const = 0;
  virtual bool EngineWritesNameFile() const = 0;

  // One tool run that sets up the device; `existsOK` accepts a failure whose
  // output says the thing is already there ("File exists", "Address already assigned").
  struct Command {
    std::vector<std::string> argv;
    bool existsOK = false;
  };
  // Address (point-to-point, this address at both ends), MTU when above 0, and up.
  virtual std::vector<Command> AddressCommands(const std::string& device, const std::string& address,
                                               long mtu) const = 0;
  // A route for `network` (CIDR text, as written) into the device.
  virtual Command RouteCommand(const std::string& network, const std::string& device) const = 0;
  // A command that succeeds exactly while the device exists.
  virtual std::vector<std::string> DeviceExistsCommand(const std::string& device) const = 0;

  // The supervisor under the service manager: where its job file goes, in
  // which form, and the commands that load and unload it. Commands name
  // their tools behind the prefix.
  enum class JobFormat { kLaunchdPlist, kSystemdUnit };
  virtual JobFormat SupervisorJobFormat() const = 0;
  virtual std::string SupervisorJobPath() const = 0;
  // Stops a job that may be running, before its file is replaced; the
  // outcome does not matter (it may not be loaded).
  virtual std::vector<std::string> SupervisorUnloadCommand() const = 0;
  // Loads and starts the job from its file at `jobPath`, in order; each must succeed.
  virtual std::vector<std::vector<std::string>> SupervisorLoadCommands(const std::string& jobPath) const = 0;
  // Stops the job and keeps it from starting again, before its file is
  // deleted; and what tells the service manager afterwards. Outcomes ignored.
  virtual std::vector<std::string> SupervisorRemoveCommand() const = 0;
  virtual std::vector<std::vector<std::string>> SupervisorAfterRemoveCommands() const = 0;

  // What the supervisor's job looks like to the service manager: the command
  // that asks, and what its exit status and output say. Not loaded, loaded
  // with a state to show, or loaded with nothing said about it (State empty).
  struct JobState {
    bool Loaded = false;
    std::string State;
  };
  virtual std::vector<std::string> SupervisorStateCommand() const = 0;
  virtual JobState SupervisorState(int code, const std::string& output) const = 0;
  // Whether the service manager goes on draining a job after the unload
  // command returns, so that the job must be seen gone before it is loaded
  // again; and whether a failed load is that draining's passing refusal,
  // worth another try.
  virtual bool SupervisorUnloadDrains() const = 0;
  virtual bool SupervisorLoadRefusedWhileDraining(int code, const std::string& output) const = 0;

  // The menu bar app: its installed place, the text that finds its running
  // process (for pkill -f), and the command that copies a built app there.
  virtual std::string AppInstallPath() const = 0;
  virtual std::string AppProcessPattern() const = 0;
  virtual std::vector<std::string> AppCopyCommand(const std::string& builtApp) const = 0;
  // Two echo requests to `address`, giving up after 5 seconds.
  virtual std::vector<std::string> PingCommand(const std::string& address) const = 0;
  // The version recorded in the app installed at `appPath` (the install path,
  // wherever the caller finds it); empty when the app records none.
  virtual std::vector<std::string> AppVersionCommand(const std::string& appPath) const = 0;
  // Opening the app at login: commands run in turn, of which only the last
  // one's result counts, or a file the desktop reads at login with its
  // content; and the hint shown when registering fails.
  struct LoginItem {
    std::vector<std::vector<std::string>> Commands;
    std::string File;
    std::string Content;
    std::string Hint;
    // Text in a failed command's output that says the user refused (or was
    // never asked for) the consent the commands need, and the hint then.
    std::string Refused;
    std::string RefusedHint;
  };
  virtual LoginItem LoginItemRegistration() const = 0;
  // Undoing it: commands run in turn and a file deleted (outcomes ignored).
  virtual LoginItem LoginItemRemoval() const = 0;
  // `argv` run by a root process as `user` (uid `uid`) in that user's login
  // session, where the login items and the consent to change them live.
  virtual std::vector<std::string> AsUser(const std::string& user, unsigned uid, const std::vector<std::string>& argv) const = 0;
  // Opening the installed app once the installation is done; empty when
  // there is nothing to open it on (no display).
  virtual std::vector<std::string> OpenAppCommand() const = 0;

  // A tool at a fixed absolute path ("/usr/bin/sudo"), behind the prefix.
  std::string Tool(std::string_view absolutePath) const { return prefix_ + std::string(absolutePath); }

 protected:
  std::string prefix_;
};

class MacPlatform : public Platform {
 public:
  using Platform::Platform;
  std::string AppConfigDir() const override;
  std::string AppEnginePath() const override { return "/Applications/Ferrowick.app/Contents/Resources/wireguard-go"; }
  std::string HelperPath() const override { return "/Library/PrivilegedHelperTools/quenby.ferrowick.helper"; }
  std::optional<std::string> SecretFileDir() const override { return std::nullopt; }
  std::vector<std::string> FileOwnerCommand(const std::string& path) const override {
    return {Tool("/usr/bin/stat"), "-f%Su:%Sg", path};
  }
  ReleaseSource SystemRelease() const override { return {"macOS", {Tool("/usr/bin/sw_vers"), "-productVersion"}, ""}; }
  std::vector<std::string> SystemReleaseNames(const std::string& text) const override;
  // The tunnel's name is only ever a file name here (the device is a utun):
  // the rule is the one the installer holds profiles to.
  bool ValidInterfaceName(std::string_view name) const override;
  std::string InterfaceNameRule() const override;
  std::vector<std::string> EngineArgs(const std::string&) const override { return {"utun"}; }
  bool EngineWritesNameFile() const override { return true; }
  std::vector<Command> AddressCommands(const std::string& device, const std::string& address, long mtu) const override;
  Command RouteCommand(const std::string& network, const std::string& device) const override;
  std::vector<std::string> DeviceExistsCommand(const std::string& device) const override;
  std::string AppInstallPath() const override { return "/Applications/Ferrowick.app"; }
  std::string AppProcessPattern() const override { return "Ferrowick.app/Contents/MacOS/Ferrowick"; }
  std::vector<std::string> AppCopyCommand(const std::string& builtApp) const override {
    return {"cp", "-R", builtApp, "/Applications/"};
  }
  std::vector<std::string> PingCommand(const std::string& address) const override {
    return {Tool("/sbin/ping"), "-c", "2", "-t", "5", address};
  }
  LoginItem LoginItemRegistration() const override;
  LoginItem LoginItemRemoval() const override;
  // launchctl asuser enters the user's session; sudo -u takes the user's rights.
  std::vector<std::string> AsUser(const std::string& user, unsigned uid, const std::vector<std::string>& argv) const override;
  std::vector<std::string> AppVersionCommand(const std::string& appPath) const override {
    return {Tool("/usr/libexec/PlistBuddy"), "-c", "Print :CFBundleShortVersionString", appPath + "/Contents/Info.plist"};
  }
  std::vector<std::string> OpenAppCommand() const override { return {Tool("/usr/bin/open"), AppInstallPath()}; }
  std::string RootGroup() const override { return "wheel"; }
  std::vector<std::string> ConsoleUserCommand() const override;
  std::optional<std::string> ConsoleUserFromEnvironment() const override { return std::nullopt; }
  JobFormat SupervisorJobFormat() const override { return JobFormat::kLaunchdPlist; }
  std::string SupervisorJobPath() const override { return "/Library/LaunchDaemons/quenby.ferrowick.supervisor.plist"; }
  std::vector<std::string> SupervisorUnloadCommand() const override;
  std::vector<std::vector<std::string>> SupervisorLoadCommands(const std::string& jobPath) const override;
  std::vector<std::string> SupervisorRemoveCommand() const override { return SupervisorUnloadCommand(); }
  std::vector<std::vector<std::string>> SupervisorAfterRemoveCommands() const override { return {}; }
  std::vector<std::string> SupervisorStateCommand() const override;
  JobState SupervisorState(int code, const std::string& output) const override;
  bool SupervisorUnloadDrains() const override { return true; }
  bool SupervisorLoadRefusedWhileDraining(int code, const std::string& output) const override;
};

class LinuxPlatform : public Platform {
 public:
  using Platform::Platform;
  std::string AppConfigDir() const override;
  std::string AppEnginePath() const override { return "/opt/ferrowick/wireguard-go"; }
  std::string HelperPath() const override { return "/usr/local/libexec/ferrowick/quenby.ferrowick.helper"; }
  // A "secrets" directory beside the profile store.
  std::optional<std::string> SecretFileDir() const override;
  std::vector<std::string> FileOwnerCommand(const std::string& path) const override {
    return {Tool("/usr/bin/stat"), "-c%U:%G", path};
  }
  ReleaseSource SystemRelease() const override { return {"Linux", {}, "/etc/os-release"}; }
  // The value of each PRETTY_NAME line, without the quotes around it.
  std::vector<std::string> SystemReleaseNames(const std::string& text) const override;
  // The device carries the tunnel's name: at most 15 bytes (IFNAMSIZ less
  // its NUL) of letters, digits, "_", "-" and ".", and neither "." nor "..".
  bool ValidInterfaceName(std::string_view name) const override;
  std::string InterfaceNameRule() const override;
  std::vector<std::string> EngineArgs(const std::string& tunnel) const override { return {tunnel}; }
  bool EngineWritesNameFile() const override { return false; }
  std::vector<Command> AddressCommands(const std::string& device, const std::string& address, long mtu) const override;
  Command RouteCommand(const std::string& network, const std::string& device) const override;
  std::vector<std::string> DeviceExistsCommand(const std::string& device) const override;
  std::string AppInstallPath() const override { return "/opt/ferrowick"; }
  std::string AppProcessPattern() const override { return "/opt/ferrowick/Ferrowick"; }
  // -T: the built directory's content becomes /opt/ferrowick, also when it exists.
  std::vector<std::string> AppCopyCommand(const std::string& builtApp) const override {
    return {"cp", "-R", "-T", builtApp, "/opt/ferrowick"};
  }
  std::vector<std::string> PingCommand(const std::string& address) const override {
    return {"ping", "-c", "2", "-w", "5", address};
  }
  LoginItem LoginItemRegistration() const override;
  LoginItem LoginItemRemoval() const override;
  std::vector<std::string> AsUser(const std::string& user, unsigned uid, const std::vector<std::string>& argv) const override;
  std::vector<std::string> AppVersionCommand(const std::string&) const override { return {}; }
  std::vector<std::string> OpenAppCommand() const override;
  std::string RootGroup() const override { return "root"; }
  std::vector<std::string> ConsoleUserCommand() const override { return {}; }
  std::optional<std::string> ConsoleUserFromEnvironment() const override;
  JobFormat SupervisorJobFormat() const override { return JobFormat::kSystemdUnit; }
  std::string SupervisorJobPath() const override { return "/etc/systemd/system/quenby.ferrowick.supervisor.service"; }
  std::vector<std::string> SupervisorUnloadCommand() const override;
  std::vector<std::vector<std::string>> SupervisorLoadCommands(const std::string& jobPath) const override;
  std::vector<std::string> SupervisorRemoveCommand() const override;
  std::vector<std::vector<std::string>> SupervisorAfterRemoveCommands() const override;
  std::vector<std::string> SupervisorStateCommand() const override;
  JobState SupervisorState(int code, const std::string& output) const override;
  // systemctl stop returns once the unit has stopped.
  bool SupervisorUnloadDrains() const override { return false; }
  bool SupervisorLoadRefusedWhileDraining(int, const std::string&) const override { return false; }
};

// The platform of the running system, chosen once from uname.
const Platform& Current();

// The file this program was started from, as the system records it; empty
// when the system will not say. Unlike the rest of this seam it is chosen when
// compiling: only the running system can answer it.
std::string ExecutablePath();
// The flags for send(2) on a socket whose peer may have gone, so that the
// write fails with EPIPE instead of raising SIGPIPE (where the socket option
// SO_NOSIGPIPE is not there to do it).
int NoSignalSendFlags();

}  // namespace ferrowick::platform
