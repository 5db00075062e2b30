// The command table: one entry per first word, driving both dispatch and the
// usage text. Each command takes the arguments after its word and returns the
// process's exit status (a failure ends the process through ui::Fail).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace ferrowick::base {
extern const char kBuildCommit[];  // written at build time; empty outside git
}

namespace ferrowick::cmd {

using Args = std::span<const std::string>;
using CommandFn = int (*)(Args args);

struct Command {
  std::string_view name;
  CommandFn run;
  // Shown in the usage text; commands that serve only the menu bar app, and
  // the spellings of help and version, have none and are not listed.
  std::string_view description;
};

std::span<const Command> Commands();

// One flag of the installer, as the flag set defines it and as the usage
// text lists it.
struct InstallFlag {
  enum class Kind { kString, kBool, kInt };
  std::string_view name;         // "vpn-profile"
  Kind kind;
  std::string def;               // the default as text ("true"/"false" for a boolean)
  std::string_view help;         // the flag listing's text (install -h)
  std::string_view placeholder;  // after the flag in the usage text ("NAME"); empty for a boolean
  std::string description;       // the usage text's; empty for none
  std::string more;              // a second line of it
};
// The installer's flags in the usage text's order, with the built-in settings as defaults.
std::vector<InstallFlag> InstallFlags();

// "ferrowick VERSION", a blank line, the command list, a blank line,
// "Flags for install:" and the installer's flags, and a final newline.
std::string UsageText(std::string_view versionText);

// Parses a command's flags. When the command should not run, prints on
// standard error the listing (after the error line, for a bad flag) and
// returns the status to end with: 0 for a help request, 2 for a bad flag.
// `if (auto stop = ParseFlags(fs, args)) return *stop;`
std::optional<int> ParseFlags(base::FlagSet& fs, Args args);

// Under sudo (or pkexec), which hands the process root's home, points this
// process at the profile store and the AWS files of the user who ran it, so
// that `sudo ferrowick X` describes what `ferrowick X` would. Does nothing
// for a process that is not root or was not started for a user.
void UseInvokingUsersStore();

// The program: extends PATH, picks the command from the first argument (or
// runs install with every argument) and returns the exit status.
int Main(int argc, char** argv);

// Commands.
int RunInstall(Args args);
int RunVersion(Args args);
int RunHelp(Args args);
int RunTunnel(Args args);
int RunStatus(Args args);
int RunProfile(Args args);
int RunProfiles(Args args);
int RunRegions(Args args);
int RunDefaultStack(Args args);
int RunPeers(Args args);
int RunWake(Args args);
int RunSupervise(Args args);
int RunUninstall(Args args);
int RunDiagnose(Args args);

}  // namespace ferrowick::cmd
