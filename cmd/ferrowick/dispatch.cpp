// Entry, dispatch, usage and version.
#include <array>
#include <unistd.h>
#include <vector>

#include "base/io.h"
#include "base/version.h"
#include "cmd/ferrowick/commands.h"
#include "running/uninstall.h"
#include "sys/process.h"
#include "ui/console.h"

namespace ferrowick::cmd {
namespace {

// Main takes the first entry whose name equals the first argument exactly, and UsageText prints
// the entries in this order. An empty description keeps a command runnable but leaves it out of
// the usage text, as with the help spellings and "default-stack".
constexpr std::array kCommands = {
    Command{"install", RunInstall, "deploy the stack and configure this machine (default)"},
    Command{"uninstall", RunUninstall, "remove the local install; optionally delete the stack"},
    Command{"status", RunStatus, "report whether the tunnel is up"},
    Command{"peers", RunPeers, "list or remove the workstations a deployment serves from"},
    Command{"profile", RunProfile, "list this machine's VPN profiles, or show one"},
    Command{"profiles", RunProfiles, ""},
    Command{"wake", RunWake, "bring a gateway back after its idle timeout switched it off"},
    Command{"tunnel", RunTunnel, "up, down or status for the local WireGuard interface"},
    Command{"diagnose", RunDiagnose, "collect everything a support conversation would ask for"},
    Command{"supervise", RunSupervise, "run the reconcile loop; normally started by launchd"},
    Command{"regions", RunRegions, ""},
    Command{"default-stack", RunDefaultStack, ""},
    Command{"version", RunVersion, "print the build"},
    Command{"--version", RunVersion, ""},
    Command{"help", RunHelp, ""},
    Command{"-h", RunHelp, ""},
    Command{"--help", RunHelp, ""},
};

// A listed name must fit in this width, because UsageText subtracts its length from it in unsigned
// arithmetic. The longest listed names have 9 characters and so keep two blanks; "default-stack"
// has 13 but is not listed.
constexpr std::size_t kCommandColumn = 11;
constexpr std::size_t kFlagColumn = 23;

}  // namespace

std::span<const Command> Commands() { return kCommands; }

// The version comes in as an argument so that the result does not depend on the build's commit,
// which lets a test compare it with a fixed file.
std::string UsageText(std::string_view versionText) {
  std::string out = "ferrowick ";
  out += versionText;
  out += "\n\n";
  for (const Command& c : kCommands) {
    if (c.description.empty()) continue;
    out += "  ";
    out += c.name;
    out.append(kCommandColumn - c.name.size(), ' ');
    out += c.description;
    out += "\n";
  }
  out += "\nFlags for install:";
  for (const InstallFlag& f : InstallFlags()) {
    std::string flag = "--" + std::string(f.name);
    if (!f.placeholder.empty()) flag += " " + std::string(f.placeholder);
    out += "\n  ";
    out += flag;
    // A flag without a description ends its line here, so no trailing blanks are written.
    if (f.description.empty()) continue;
    // A flag that fills its column still keeps two blanks before its description.
    out.append(flag.size() < kFlagColumn ? kFlagColumn - flag.size() : 2, ' ');
    out += f.description;
    if (!f.more.empty()) {
      out += "\n";
      // The continuation lines up under the description: 2 blanks of indent plus the 23 of the
      // flag column.
      out.append(2 + kFlagColumn, ' ');
      out += f.more;
    }
  }
  out += "\n";
  return out;
}

// Must run before a command reads a profile, since it changes which store is read. When no
// invoking user is found, the store stays as it was.
void UseInvokingUsersStore() {
  if (auto owner = running::InvokingUser(::geteuid() == 0)) running::UseStoreOf(*owner);
}

// No value means carry on; a value is the exit status the caller must return at once: 0 after a
// help request, 2 after a bad flag. Both write their text to standard error.
std::optional<int> ParseFlags(base::FlagSet& fs, Args args) {
  auto st = fs.Parse(args);
  if (st) return std::nullopt;
  base::WriteAll(STDERR_FILENO, st.error().Text());
  return fs.HelpRequested() ? 0 : 2;
}

int RunVersion(Args) {
  base::WriteAll(STDOUT_FILENO, base::VersionString(base::kBuildCommit) + "\n");
  return 0;
}

int RunHelp(Args) {
  base::WriteAll(STDOUT_FILENO, UsageText(base::VersionString(base::kBuildCommit)));
  return 0;
}

int Main(int argc, char** argv) {
  sys::ExtendPath();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    for (const Command& c : kCommands) {
      // The command's own name is dropped: "peers --stack x" reaches RunPeers as "--stack x".
      if (c.name == args[0]) return c.run(Args(args).subspan(1));
    }
  }
  // No argument, or one that names no command (a flag, a misspelling): the
  // installer gets every argument.
  return RunInstall(args);
}

}  // namespace ferrowick::cmd
