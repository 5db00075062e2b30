// Writes what a shell and man(1) need to know about the program, from the
// same tables the program dispatches and parses with (the command table and
// the installer's flags), so that a new command or flag reaches the man page
// and every completion without anyone copying it by hand. The other
// commands' flags are defined where each command parses them, so they are
// asked of the built program itself (`ferrowick CMD -h`). Run by the build:
//
//   ferrowick-docgen man FILE PROGRAM     the man page (roff)
//   ferrowick-docgen bash FILE PROGRAM    bash completion (complete -F _ferrowick)
//   ferrowick-docgen zsh FILE PROGRAM     zsh completion (#compdef ferrowick)
//   ferrowick-docgen fish FILE PROGRAM    fish completion
//   ferrowick-docgen layout       the installed paths the program expects,
//                                 one "what=path" a line, for the install tests
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/spawn.h"
#include "base/version.h"
#include "cmd/ferrowick/commands.h"
#include "platform/layout.h"
#include "platform/platform.h"

namespace ferrowick::cmd {
namespace {

// A flag of a command other than install, as its listing (-h) shows it.
struct CommandFlag {
  std::string name;   // "delete-stack", "o"
  std::string value;  // what it takes ("string", "duration", a named value); empty for a boolean
  std::string usage;
  // "--delete-stack", and "-o" for a one-letter flag.
  std::string Spelling() const { return (name.size() == 1 ? "-" : "--") + name; }
};

// A command a user is shown (one with a description), with its flags.
struct Listed {
  std::string_view name, description;
  std::vector<CommandFlag> flags;  // install's are InstallFlags(), not here
};

// The flag listing FlagSet::Usage prints: "Usage of NAME:", then for each
// flag "  -name[ value]" and its usage after a tab, on the same line for a
// short one or on lines of their own that start with four blanks and a tab.
std::vector<CommandFlag> ParseListing(const std::string& text) {
  std::vector<CommandFlag> out;
  std::size_t pos = text.find('\n');
  while (pos != std::string::npos && pos + 1 < text.size()) {
    std::size_t end = text.find('\n', pos + 1);
    std::string line = text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    pos = end;
    if (line.starts_with("    \t")) {
      if (out.empty()) continue;
      if (!out.back().usage.empty()) out.back().usage += " ";
      out.back().usage += line.substr(5);
    } else if (line.starts_with("  -")) {
      CommandFlag f;
      std::string head = line.substr(3);
      if (auto tab = head.find('\t'); tab != std::string::npos) {
        f.usage = head.substr(tab + 1);
        head.resize(tab);
      }
      auto blank = head.find(' ');
      f.name = head.substr(0, blank);
      if (blank != std::string::npos) f.value = head.substr(blank + 1);
      out.push_back(std::move(f));
    }
  }
  return out;
}

// The flags of `name`, from the program's own listing; none when the command
// has no listing (it takes no flags, or reads its first argument otherwise).
std::vector<CommandFlag> AskFlags(const std::string& program, std::string_view name) {
  base::SpawnRequest req;
  req.Argv = {program, std::string(name), "-h"};
  req.Stdout = base::SpawnRequest::Out::kCapture;
  req.SilenceLimit = std::chrono::seconds(30);
  base::SpawnResult r = base::Spawn(req);
  const std::string heading = "Usage of " + std::string(name) + ":\n";
  if (r.StartError != 0 || !r.Exited || r.ExitStatus != 0 || !r.Output.starts_with(heading)) return {};
  return ParseListing(r.Output);
}

std::string gProgram;  // the built program, asked for each command's flags

const std::vector<Listed>& ListedCommands() {
  static const std::vector<Listed> listed = [] {
    std::vector<Listed> out;
    for (const Command& c : Commands()) {
      if (c.description.empty()) continue;
      Listed l{c.name, c.description, {}};
      if (c.name != "install") l.flags = AskFlags(gProgram, c.name);
      out.push_back(std::move(l));
    }
    return out;
  }();
  return listed;
}

// Spellings such as --version and --help, offered where a flag is typed.
std::vector<std::string_view> DashCommands() {
  std::vector<std::string_view> out;
  for (const Command& c : Commands()) {
    if (c.name.starts_with("--")) out.push_back(c.name);
  }
  return out;
}

// What a flag does in one line: the usage text's description, else the
// listing's.
std::string FlagText(const InstallFlag& f) {
  std::string text = f.description.empty() ? std::string(f.help) : f.description;
  if (!f.more.empty()) text += " " + f.more;
  return text;
}

// The fixed values of a flag whose placeholder lists them ("all|deploy|root").
std::vector<std::string> Choices(const InstallFlag& f) {
  std::vector<std::string> out;
  if (f.placeholder.find('|') == std::string_view::npos) return out;
  std::string_view rest = f.placeholder;
  while (true) {
    auto bar = rest.find('|');
    out.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string Joined(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// ---- roff ----

// Text for a roff line: backslashes and hyphens escaped, a leading control
// character defused, and anything outside ASCII as a named Unicode glyph.
std::string Roff(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // UTF-8: decode one code point.
      int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      unsigned cp = c & (0x3F >> extra);
      for (int k = 0; k < extra && i + 1 < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\[u%04X]", cp);
      out += buf;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string ManPage() {
  const platform::Platform& p = platform::Current();
  std::string o;
  o += ".\\\" Generated from the program's command and flag tables; do not edit.\n";
  o += ".TH FERROWICK 1 \"\" \"ferrowick " + std::string(base::kVersion) + "\" \"User Commands\"\n";
  o += ".SH NAME\nferrowick \\- publish a workstation's service on a public HTTPS hostname through your AWS account\n";
  o += ".SH SYNOPSIS\n.B ferrowick\n.RI [ command ]\n.RI [ flags ]\n.br\n.B ferrowick\n.RB [ install ]\n.RI [ flags ]\n";
  o += ".SH DESCRIPTION\n"
       "A Network Load Balancer in your AWS account terminates TLS for the hostname and forwards through a WireGuard "
       "tunnel, by way of a small gateway instance that this machine dials out to, to the service on this machine. "
       "No inbound port forward is needed.\n"
       ".PP\n"
       "Without a command, or with a first argument that names none, the program runs the installer with every "
       "argument: it deploys the CloudFormation stack, asks through\n.BR sudo (8)\n"
       "for the root files, and proves the whole path. Running it again changes only what differs.\n";
  o += ".SH COMMANDS\n";
  for (const Listed& c : ListedCommands()) {
    o += ".TP\n.B " + Roff(c.name) + "\n" + Roff(c.description) + "\n";
    if (c.name == "install") o += ".br\nIts flags are listed under INSTALL FLAGS below.\n";
    if (c.flags.empty()) continue;
    o += ".RS\n";
    for (const CommandFlag& f : c.flags) {
      o += ".TP\n\\fB" + Roff(f.Spelling()) + "\\fR";
      if (!f.value.empty()) o += " \\fI" + Roff(Upper(f.value)) + "\\fR";
      o += "\n" + Roff(f.usage) + "\n";
    }
    o += ".RE\n";
  }
  o += ".PP\nEach command also lists its own flags with\n.BR \\-h .\n";
  o += ".SH INSTALL FLAGS\n"
       "A flag is written with one or two dashes, and its value after a blank or an equals sign.\n";
  for (const InstallFlag& f : InstallFlags()) {
    o += ".TP\n\\fB\\-\\-" + Roff(f.name) + "\\fR";
    if (!f.placeholder.empty()) o += " \\fI" + Roff(f.placeholder) + "\\fR";
    o += "\n" + Roff(FlagText(f)) + "\n";
  }
  o += ".SH FILES\n";
  auto file = [&o](const std::string& path, std::string_view what) {
    o += ".TP\n.I " + Roff(path) + "\n" + Roff(what) + "\n";
  };
  file(platform::layout::kProgram, "the program");
  file(platform::layout::kEngine, "the wireguard-go engine the installer copies for root");
  file(p.HelperPath(), "the privileged helper: a root-owned copy of the program that the installer writes");
  file(p.HelperEnginePath(), "the engine root runs, a root-owned copy beside the helper");
  file(p.AppInstallPath(), "the menu bar app");
  file(platform::layout::kSudoers, "the rule that lets the desktop user raise and drop the tunnel");
  file(platform::layout::TunnelConfig("IFACE"), "a tunnel's configuration; its key beside it (root only)");
  file(p.SupervisorJobPath(), "the supervisor's job, with --supervise");
  file(platform::layout::kSupervisorLog, "the supervisor's log");
  o += ".SH EXIT STATUS\n0 on success, 1 on a failure, 2 for a flag the command does not know.\n";
  o += ".SH SEE ALSO\n.BR wg (8),\n.BR wireguard\\-go (8),\n.BR sudo (8)\n";
  return o;
}

// ---- bash ----

std::string BashWords(const std::vector<std::string>& words) { return Joined(words, " "); }

std::string Bash() {
  std::vector<std::string> commands, first, flags, values;
  for (const Listed& c : ListedCommands()) commands.emplace_back(c.name);
  for (const InstallFlag& f : InstallFlags()) {
    flags.push_back("--" + std::string(f.name));
    if (f.kind != InstallFlag::Kind::kBool) values.push_back("--" + std::string(f.name));
  }
  first = flags;
  for (auto d : DashCommands()) first.emplace_back(d);

  std::string o;
  o += "# bash completion for ferrowick. Generated from the program's command and flag tables; do not edit.\n";
  o += "_ferrowick() {\n";
  o += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\n";
  o += "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  o += "  COMPREPLY=()\n";
  o += "  if ((COMP_CWORD == 1)); then\n";
  o += "    if [[ $cur == -* ]]; then\n";
  o += "      mapfile -t COMPREPLY < <(compgen -W '" + BashWords(first) + "' -- \"$cur\")\n";
  o += "    else\n";
  o += "      mapfile -t COMPREPLY < <(compgen -W '" + BashWords(commands) + "' -- \"$cur\")\n";
  o += "    fi\n";
  o += "    return 0\n";
  o += "  fi\n";
  o += "  # The command's flags, and those of them that take a value. A first word\n";
  o += "  # that is a flag goes to install.\n";
  o += "  local flags values\n";
  o += "  case ${COMP_WORDS[1]} in\n";
  o += "    install | -*)\n";
  o += "      flags='" + BashWords(flags) + "'\n";
  o += "      values='" + BashWords(values) + "'\n";
  o += "      case $prev in\n";
  for (const InstallFlag& f : InstallFlags()) {
    auto choices = Choices(f);
    if (choices.empty()) continue;
    o += "        --" + std::string(f.name) + " | -" + std::string(f.name) + ") mapfile -t COMPREPLY < <(compgen -W '" +
         BashWords(choices) + "' -- \"$cur\"); return 0 ;;\n";
  }
  o += "      esac\n";
  o += "      ;;\n";
  for (const Listed& c : ListedCommands()) {
    if (c.flags.empty()) continue;
    std::vector<std::string> all, valued;
    for (const CommandFlag& f : c.flags) {
      all.push_back(f.Spelling());
      if (!f.value.empty()) valued.push_back(f.Spelling());
    }
    o += "    " + std::string(c.name) + ")\n";
    o += "      flags='" + BashWords(all) + "'\n";
    o += "      values='" + BashWords(valued) + "'\n";
    o += "      ;;\n";
  }
  o += "    *) return 0 ;;\n";
  o += "  esac\n";
  o += "  # After a flag that takes a value comes the value: nothing to offer.\n";
  o += "  local v\n";
  o += "  for v in $values; do\n";
  o += "    [[ $prev == \"$v\" || $prev == \"${v#-}\" ]] && return 0\n";
  o += "  done\n";
  o += "  [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W \"$flags\" -- \"$cur\")\n";
  o += "  return 0\n";
  o += "}\n";
  o += "complete -F _ferrowick ferrowick\n";
  return o;
}

// ---- zsh ----

// Inside single quotes, and safe in an _arguments description ([...]) and
// a _describe item.
std::string ZshText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// A zsh array's name for a command's flags ("flags_default_stack").
std::string ZshArray(std::string_view command) {
  std::string out = "flags_";
  for (char c : command) out += (c == '-') ? '_' : c;
  return out;
}

std::string Zsh() {
  std::string o;
  o += "#compdef ferrowick\n";
  o += "# zsh completion for ferrowick. Generated from the program's command and flag tables; do not edit.\n";
  o += "_ferrowick() {\n";
  o += "  local -a commands\n";
  o += "  commands=(\n";
  for (const Listed& c : ListedCommands()) {
    o += "    '" + ZshText(c.name) + ":" + ZshText(c.description) + "'\n";
  }
  o += "  )\n";
  o += "  local -a " + ZshArray("install") + "\n";
  o += "  " + ZshArray("install") + "=(\n";
  for (const InstallFlag& f : InstallFlags()) {
    std::string spec = "--" + std::string(f.name);
    if (f.kind == InstallFlag::Kind::kBool) {
      spec += "[" + ZshText(FlagText(f)) + "]";
    } else {
      auto choices = Choices(f);
      std::string action = choices.empty() ? " " : "(" + Joined(choices, " ") + ")";
      spec += "=[" + ZshText(FlagText(f)) + "]:" + ZshText(f.name) + ":" + action;
    }
    o += "    '" + spec + "'\n";
  }
  o += "  )\n";
  for (const Listed& c : ListedCommands()) {
    if (c.flags.empty()) continue;
    o += "  local -a " + ZshArray(c.name) + "\n";
    o += "  " + ZshArray(c.name) + "=(\n";
    for (const CommandFlag& f : c.flags) {
      std::string spec = f.Spelling();
      if (f.value.empty()) {
        spec += "[" + ZshText(f.usage) + "]";
      } else {
        spec += "=[" + ZshText(f.usage) + "]:" + ZshText(f.value) + ": ";
      }
      o += "    '" + spec + "'\n";
    }
    o += "  )\n";
  }
  o += "  if (( CURRENT == 2 )) && [[ ${words[CURRENT]} != -* ]]; then\n";
  o += "    _describe -t commands 'ferrowick command' commands\n";
  o += "    return\n";
  o += "  fi\n";
  o += "  # A first word that is a flag goes to install.\n";
  o += "  local command=install\n";
  o += "  if [[ ${words[2]} != -* ]]; then\n";
  o += "    command=${words[2]}\n";
  o += "    shift words; (( CURRENT-- ))\n";
  o += "  fi\n";
  o += "  case $command in\n";
  for (const Listed& c : ListedCommands()) {
    if (c.name != "install" && c.flags.empty()) continue;
    o += "    " + std::string(c.name) + ") _arguments -S $" + ZshArray(c.name) + " ;;\n";
  }
  o += "  esac\n";
  o += "}\n";
  o += "_ferrowick \"$@\"\n";
  return o;
}

// ---- fish ----

std::string FishText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string Fish() {
  std::vector<std::string> all;
  for (const Command& c : Commands()) {
    if (!c.name.starts_with("-")) all.emplace_back(c.name);
  }
  const std::string any = "__fish_seen_subcommand_from " + Joined(all, " ");
  std::string o;
  o += "# fish completion for ferrowick. Generated from the program's command and flag tables; do not edit.\n";
  o += "complete -c ferrowick -f\n";
  for (const Listed& c : ListedCommands()) {
    o += "complete -c ferrowick -n " + FishText("not " + any) + " -a " + FishText(c.name) + " -d " +
         FishText(c.description) + "\n";
  }
  for (const Listed& c : ListedCommands()) {
    for (const CommandFlag& f : c.flags) {
      o += "complete -c ferrowick -n " + FishText("__fish_seen_subcommand_from " + std::string(c.name)) +
           (f.name.size() == 1 ? " -o " : " -l ") + FishText(f.name) + (f.value.empty() ? "" : " -r") + " -d " +
           FishText(f.usage) + "\n";
    }
  }
  // The installer's flags: after install, or as the first words.
  const std::string installing = "__fish_seen_subcommand_from install; or not " + any;
  for (const InstallFlag& f : InstallFlags()) {
    o += "complete -c ferrowick -n " + FishText(installing) + " -l " + FishText(f.name);
    if (f.kind != InstallFlag::Kind::kBool) {
      auto choices = Choices(f);
      o += choices.empty() ? " -r" : " -x -a " + FishText(Joined(choices, " "));
    }
    o += " -d " + FishText(FlagText(f)) + "\n";
  }
  return o;
}

std::string Layout() {
  const platform::Platform& p = platform::Current();
  std::string o;
  o += std::string("program=") + platform::layout::kProgram + "\n";
  o += std::string("engine=") + platform::layout::kEngine + "\n";
  o += "helper=" + p.HelperPath() + "\n";
  o += "app=" + p.AppInstallPath() + "\n";
  return o;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "layout") {
    std::cout << Layout();
    return std::cout.flush() ? 0 : 1;
  }
  if (args.size() != 3) {
    std::cerr << "usage: ferrowick-docgen man|bash|zsh|fish FILE PROGRAM | layout\n";
    return 2;
  }
  gProgram = args[2];
  std::string text;
  if (args[0] == "man") {
    text = ManPage();
  } else if (args[0] == "bash") {
    text = Bash();
  } else if (args[0] == "zsh") {
    text = Zsh();
  } else if (args[0] == "fish") {
    text = Fish();
  } else {
    std::cerr << "ferrowick-docgen: unknown kind " << args[0] << "\n";
    return 2;
  }
  std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "ferrowick-docgen: cannot write " << args[1] << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ferrowick::cmd

int main(int argc, char** argv) { return ferrowick::cmd::Run(argc, argv); }
