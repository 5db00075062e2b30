#include "platform/platform.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <pwd.h>
#include <sys/utsname.h>

#include "base/text.h"

namespace ferrowick::platform {

std::string Platform::HelperEnginePath() const {
  std::string helper = HelperPath();
  return helper.substr(0, helper.rfind('/') + 1) + "wireguard-go";
}

std::vector<std::string> MacPlatform::ConsoleUserCommand() const {
  return {Tool("/usr/bin/stat"), "-f%Su", "/dev/console"};
}

std::optional<std::string> LinuxPlatform::ConsoleUserFromEnvironment() const {
  // pkexec, the administrator prompt here, records who asked for the rights.
  const char* uid = std::getenv("PKEXEC_UID");
  if (uid == nullptr || *uid == '\0') return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(uid, &end, 10);
  if (*end != '\0') return std::nullopt;
  struct passwd* pw = ::getpwuid(static_cast<uid_t>(n));
  if (pw == nullptr || pw->pw_name == nullptr) return std::nullopt;
  return std::string(pw->pw_name);
}

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isLetter(char c) { return isLower(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

// ^[a-z][a-z0-9]{0,14}$
bool MacPlatform::ValidInterfaceName(std::string_view name) const {
  if (name.empty() || name.size() > 15 || !isLower(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!isLower(c) && !isDigit(c)) return false;
  }
  return true;
}

std::string MacPlatform::InterfaceNameRule() const {
  return "a lower-case letter, then up to 14 lower-case letters and digits";
}

bool LinuxPlatform::ValidInterfaceName(std::string_view name) const {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!isLetter(c) && !isDigit(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string LinuxPlatform::InterfaceNameRule() const {
  return "up to 15 letters, digits, \"_\", \"-\" and \".\", and not \".\" or \"..\"";
}

std::string MacPlatform::AppConfigDir() const {
  std::string home = envOr("HOME");
  if (home.empty()) return "";
  return home + "/Library/Application Support/Ferrowick";
}

std::vector<std::string> MacPlatform::SystemReleaseNames(const std::string& text) const {
  return {std::string(base::TrimSpace(text))};
}

std::vector<Platform::Command> MacPlatform::AddressCommands(const std::string& device, const std::string& address,
                                                           long mtu) const {
  std::string ifconfig = Tool("/sbin/ifconfig");
  // With no prefix length ifconfig gives the address its class's mask
  // (255.0.0.0 for 10.x), and the machine would seem to be on all of that
  // network; /32 claims the one address, as wg-quick does here.
  std::vector<Command> out = {{{ifconfig, device, "inet", address + "/32", address, "alias"}}};
  if (mtu > 0) out.push_back({{ifconfig, device, "mtu", std::to_string(mtu)}});
  out.push_back({{ifconfig, device, "up"}});
  return out;
}

Platform::Command MacPlatform::RouteCommand(const std::string& network, const std::string& device) const {
  return {{Tool("/sbin/route"), "-q", "-n", "add", "-inet", network, "-interface", device}, true};
}

std::vector<std::string> MacPlatform::DeviceExistsCommand(const std::string& device) const {
  return {Tool("/sbin/ifconfig"), device};
}

std::optional<std::string> LinuxPlatform::SecretFileDir() const {
  std::string root = AppConfigDir();
  return (root.empty() ? std::string(".") : root) + "/secrets";
}

std::vector<std::string> LinuxPlatform::SystemReleaseNames(const std::string& text) const {
  std::vector<std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string v(base::TrimSpace(line.substr(12)));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    out.push_back(v);
  }
  return out;
}

std::string LinuxPlatform::AppConfigDir() const {
  std::string data = envOr("XDG_DATA_HOME");
  if (!data.empty()) return data + "/ferrowick";
  std::string home = envOr("HOME");
  if (home.empty()) return "";
  return home + "/.local/share/ferrowick";
}

std::vector<Platform::Command> LinuxPlatform::AddressCommands(const std::string& device, const std::string& address,
                                                             long mtu) const {
  // A device raised again already has its address.
  std::vector<Command> out = {{{Tool("/sbin/ip"), "-4", "address", "add", address + "/32", "dev", device}, true}};
  if (mtu > 0) out.push_back({{Tool("/sbin/ip"), "link", "set", device, "mtu", std::to_string(mtu)}});
  out.push_back({{Tool("/sbin/ip"), "link", "set", device, "up"}});
  return out;
}

Platform::Command LinuxPlatform::RouteCommand(const std::string& network, const std::string& device) const {
  return {{Tool("/sbin/ip"), "-4", "route", "add", network, "dev", device}, true};
}

std::vector<std::string> LinuxPlatform::DeviceExistsCommand(const std::string& device) const {
  return {Tool("/sbin/ip"), "link", "show", device};
}

namespace {
const char kSupervisorService[] = "system/quenby.ferrowick.supervisor";
}  // namespace

std::vector<std::string> MacPlatform::SupervisorUnloadCommand() const {
  return {Tool("/bin/launchctl"), "bootout", kSupervisorService};
}

std::vector<std::vector<std::string>> MacPlatform::SupervisorLoadCommands(const std::string& jobPath) const {
  return {{Tool("/bin/launchctl"), "bootstrap", "system", jobPath}};
}

std::vector<std::string> MacPlatform::SupervisorStateCommand() const {
  return {Tool("/bin/launchctl"), "print", kSupervisorService};
}

// launchctl prints the job only while it is loaded; its first "state = …"
// line is the job's own (nested blocks come later).
Platform::JobState MacPlatform::SupervisorState(int code, const std::string& output) const {
  JobState job{.Loaded = code == 0};
  if (!job.Loaded) return job;
  for (const auto& line : base::Split(output, "\n")) {
    if (line.find("state =") == std::string::npos) continue;
    job.State = std::string(base::TrimSpace(line));
    break;
  }
  return job;
}

// launchctl exits with the error's number: 5, EIO, is what bootstrap says
// ("Bootstrap failed: 5: Input/output error") while the label it is given
// is still being booted out. Its text is looked at too, for a launchctl
// whose exit status does not carry the number.
bool MacPlatform::SupervisorLoadRefusedWhileDraining(int code, const std::string& output) const {
  return code == 5 || output.find("Input/output error") != std::string::npos;
}

namespace {
const char kSupervisorUnit[] = "quenby.ferrowick.supervisor.service";
}  // namespace

// Stopping first and starting again mirrors launchd's bootout and bootstrap:
// a running supervisor picks up a replaced helper or a changed unit.
std::vector<std::string> LinuxPlatform::SupervisorUnloadCommand() const {
  return {Tool("/usr/bin/systemctl"), "stop", kSupervisorUnit};
}

std::vector<std::vector<std::string>> LinuxPlatform::SupervisorLoadCommands(const std::string&) const {
  return {{Tool("/usr/bin/systemctl"), "daemon-reload"}, {Tool("/usr/bin/systemctl"), "enable", "--now", kSupervisorUnit}};
}

std::vector<std::string> LinuxPlatform::SupervisorRemoveCommand() const {
  return {Tool("/usr/bin/systemctl"), "disable", "--now", kSupervisorUnit};
}

std::vector<std::vector<std::string>> LinuxPlatform::SupervisorAfterRemoveCommands() const {
  return {{Tool("/usr/bin/systemctl"), "daemon-reload"}};
}

std::vector<std::string> LinuxPlatform::SupervisorStateCommand() const {
  return {Tool("/usr/bin/systemctl"), "show", "--property=LoadState", "--property=ActiveState", "--property=SubState",
          kSupervisorUnit};
}

// systemctl show answers for units it does not know as well, with LoadState=not-found.
Platform::JobState LinuxPlatform::SupervisorState(int code, const std::string& output) const {
  std::map<std::string, std::string> props;
  for (const auto& line : base::Split(output, "\n")) {
    auto eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  if (code != 0 || props["LoadState"] != "loaded") return {};
  return {.Loaded = true, .State = props["ActiveState"] + " (" + props["SubState"] + ")"};
}

Platform::LoginItem MacPlatform::LoginItemRegistration() const {
  LoginItem item;
  // Deleting first keeps a second registration from adding a second item.
  item.Commands = {
      {"osascript", "-e", "tell application \"System Events\" to delete (every login item whose name is \"Ferrowick\")"},
      {"osascript", "-e",
       "tell application \"System Events\" to make login item at end with properties "
       "{path:\"/Applications/Ferrowick.app\", hidden:true}"},
  };
  item.Hint = "Add it under System Settings \xE2\x80\xBA General \xE2\x80\xBA Login Items.";
  // osascript's "Not authorized to send Apple events to System Events.
  // (-1743)": the number is all that tells a refused consent apart.
  item.Refused = "(-1743)";
  item.RefusedHint =
      "macOS did not let the install control System Events (error -1743). Allow it under System Settings "
      "\xE2\x80\xBA Privacy & Security \xE2\x80\xBA Automation, for the app you installed from (Terminal, or "
      "Ferrowick), then install again; or add Ferrowick yourself under System Settings \xE2\x80\xBA General "
      "\xE2\x80\xBA Login Items.";
  return item;
}

std::vector<std::string> MacPlatform::AsUser(const std::string& user, unsigned uid, const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {Tool("/bin/launchctl"), "asuser", std::to_string(uid), Tool("/usr/bin/sudo"), "-u", user};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> LinuxPlatform::AsUser(const std::string& user, unsigned, const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {Tool("/usr/bin/sudo"), "-u", user};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Platform::LoginItem MacPlatform::LoginItemRemoval() const {
  LoginItem item;
  item.Commands = {LoginItemRegistration().Commands.front()};
  return item;
}

Platform::LoginItem LinuxPlatform::LoginItemRemoval() const {
  LoginItem item;
  item.File = LoginItemRegistration().File;
  return item;
}

Platform::LoginItem LinuxPlatform::LoginItemRegistration() const {
  LoginItem item;
  std::string config = envOr("XDG_CONFIG_HOME");
  if (config.empty() && !envOr("HOME").empty()) config = envOr("HOME") + "/.config";
  if (!config.empty()) item.File = config + "/autostart/ferrowick.desktop";
  item.Content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Ferrowick\n"
      "Comment=Publishes a local service on its public hostname\n"
      "Exec=/opt/ferrowick/Ferrowick\n"
      "X-GNOME-Autostart-enabled=true\n";
  item.Hint = "Add it to your desktop's startup applications.";
  return item;
}

std::vector<std::string> LinuxPlatform::OpenAppCommand() const {
  if (envOr("DISPLAY").empty() && envOr("WAYLAND_DISPLAY").empty()) return {};
  return {"xdg-open", AppInstallPath()};
}

const Platform& Current() {
  static const Platform* current = [] () -> const Platform* {
    struct utsname u;
    if (::uname(&u) == 0 && std::strcmp(u.sysname, "Darwin") == 0) return new MacPlatform();
    return new LinuxPlatform();
  }();
  return *current;
}

}  // namespace ferrowick::platform
