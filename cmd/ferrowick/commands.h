// The command table: one entry per first word, driving both dispatch and the
// usage text. Each command takes the arguments after its word and returns the
// process's exit status (a failure ends the process through ui::Fail).
#pragma once

#include <span>
#include <string>
#include <string_view>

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

// "ferrowick VERSION", a blank line, the command list, a blank line,
// "Flags for install:" and the installer's flags, and a final newline.
std::string UsageText(std::string_view versionText);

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

}  // namespace ferrowick::cmd
