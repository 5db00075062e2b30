#include "aws/shared_files.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "base/io.h"
#include "base/text.h"

namespace ferrowick::aws {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// "~/x" with the home directory.
std::string expandHome(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) return HomeDir() + path.substr(1);
  return path;
}

}  // namespace

Sections ParseSharedFile(std::string_view text) {
  Sections out;
  Section* current = nullptr;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name(base::TrimSpace(line.substr(1, line.size() - 2)));
      current = &out[name];
      continue;
    }
    // An indented line belongs to a nested setting ("s3 =" and its lines).
    if (current == nullptr || raw.empty() || raw[0] == ' ' || raw[0] == '\t') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::ToLowerASCII(base::TrimSpace(line.substr(0, eq)));
    (*current)[key] = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

std::string HomeDir() {
  std::string home = envOr("HOME");
  if (!home.empty()) return home;
  struct passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

std::string ConfigFilePath() {
  std::string p = envOr("AWS_CONFIG_FILE");
  return p.empty() ? HomeDir() + "/.aws/config" : expandHome(p);
}

std::string CredentialsFilePath() {
  std::string p = envOr("AWS_SHARED_CREDENTIALS_FILE");
  return p.empty() ? HomeDir() + "/.aws/credentials" : expandHome(p);
}

std::optional<Section> SharedFiles::Profile(const std::string& name) const {
  std::optional<Section> out;
  auto merge = [&](const Sections& from, const std::string& header) {
    auto it = from.find(header);
    if (it == from.end()) return;
    if (!out) out = Section{};
    for (const auto& [k, v] : it->second) (*out)[k] = v;
  };
  if (name == "default") merge(Config, "default");
  merge(Config, "profile " + name);
  merge(Credentials, name);
  return out;
}

std::optional<Section> SharedFiles::SsoSession(const std::string& name) const {
  auto it = Config.find("sso-session " + name);
  if (it == Config.end()) return std::nullopt;
  return it->second;
}

base::Result<std::string> ReadSharedFile(const std::string& path) {
  return base::ReadRegularFile(path, kMaxSharedFileBytes);
}

SharedFiles LoadSharedFiles() {
  SharedFiles f;
  if (auto text = ReadSharedFile(ConfigFilePath())) f.Config = ParseSharedFile(*text);
  if (auto text = ReadSharedFile(CredentialsFilePath())) f.Credentials = ParseSharedFile(*text);
  return f;
}

}  // namespace ferrowick::aws
