#include "sys/secrets.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/io.h"
#include "base/text.h"
#include "sys/process.h"

namespace ferrowick::sys {
namespace {

constexpr char kLabel[] = "Ferrowick AWS credentials";
constexpr char kComment[] = "Created by Ferrowick. Deleting this makes the app ask for AWS credentials again.";

// One word of security's interactive command line.
std::string quoteWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

base::Outcome KeychainStore::Store(const std::string& account, const std::string& secret) {
  std::string line = "add-generic-password -a " + quoteWord(account) + " -s " + quoteWord(kSecretService) + " -w " +
                     quoteWord(secret) + " -U -D " + quoteWord(kLabel) + " -j " + quoteWord(kComment) + "\n";
  RunResult r = RunWithInput(platform_.Tool("/usr/bin/security"), {"-i"}, line);
  if (r.code != 0) return base::Err(base::Errorf("security add-generic-password: %s", r.output));
  return {};
}

std::optional<std::string> KeychainStore::Load(const std::string& account) {
  RunResult r = Run(platform_.Tool("/usr/bin/security"), {"find-generic-password", "-a", account, "-s", kSecretService, "-w"});
  if (r.code != 0) return std::nullopt;
  return r.output;
}

base::Outcome KeychainStore::Forget(const std::string& account) {
  RunResult r = Run(platform_.Tool("/usr/bin/security"), {"delete-generic-password", "-a", account, "-s", kSecretService});
  if (r.code == 0 || r.output.find("could not be found") != std::string::npos) return {};
  return base::Err(base::Errorf("security delete-generic-password: %s", r.output));
}

std::string FileSecretStore::path(const std::string& account) const {
  // Account ids are digits; any other character becomes "_", so the name stays inside the directory.
  std::string safe;
  for (char c : account) safe.push_back((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' ? c : '_');
  return dir_ + "/" + std::string(kSecretService) + "." + safe;
}

base::Outcome FileSecretStore::Store(const std::string& account, const std::string& secret) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir_).parent_path(), ec);
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return base::Err(base::SysError("mkdir", dir_, errno));
  if (::chmod(dir_.c_str(), 0700) != 0) return base::Err(base::SysError("chmod", dir_, errno));
  // A new file that is private from its first byte, renamed over the old one.
  return base::ReplaceFile(path(account), secret + "\n", 0600, false);
}

std::optional<std::string> FileSecretStore::Load(const std::string& account) {
  auto text = base::ReadFile(path(account));
  if (!text) return std::nullopt;
  return std::string(base::TrimSpace(*text));
}

base::Outcome FileSecretStore::Forget(const std::string& account) {
  std::string p = path(account);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::Err(base::SysError("remove", p, errno));
  return {};
}

std::unique_ptr<base::SecretStore> DefaultSecretStore(const platform::Platform& p) {
  if (auto dir = p.SecretFileDir()) return std::make_unique<FileSecretStore>(*dir);
  return std::make_unique<KeychainStore>(p);
}

}  // namespace ferrowick::sys
