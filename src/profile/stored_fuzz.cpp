// Fuzz target: a profile's stored files (settings.json, config.json,
// desired-state) are outside input to the root helper and the supervisor:
// another program, or the user, may have written anything there. Whatever
// the bytes, each reader returns a value or an error; what settings.json and
// config.json yield survives a round through their stored form; and the
// file readers agree with the text readers up to the size limit and refuse
// beyond it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "profile/profiles.h"
#include "profile/settings.h"

namespace {

using namespace ferrowick;

// A directory of the target's own for the files, made once.
const std::string& scratch() {
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/stored-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

std::string put(const char* name, std::string_view text) {
  std::string path = scratch() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) std::abort();
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return path;
}

bool refusedAsTooLarge(const base::Error& e, const std::string& path) {
  return e.Text().starts_with(path + " is larger than ");
}

void settingsFile(std::string_view text) {
  auto s = profile::ParseSettings(text);
  if (s) {
    auto again = profile::ParseSettings(base::EncodeIndented(profile::ToJson(*s)));
    if (!again || !(*again == *s)) std::abort();
  }
  std::string path = put("settings.json", text);
  auto read = profile::ReadSettings(path);
  if (text.size() > profile::kMaxSettingsBytes) {
    if (read || !refusedAsTooLarge(read.error(), path)) std::abort();
  } else if (read.has_value() != s.has_value() || (read && !(*read == *s))) {
    std::abort();
  }
}

void appConfigFile(std::string_view text) {
  auto c = profile::ParseAppConfig(text);
  if (c) {
    auto again = profile::ParseAppConfig(base::EncodeIndented(profile::ToJson(*c)));
    if (!again || !(*again == *c)) std::abort();
  }
  std::string path = put("config.json", text);
  auto read = profile::ReadAppConfig(path);
  if (text.size() > profile::kMaxAppConfigBytes) {
    if (read || !refusedAsTooLarge(read.error(), path)) std::abort();
  } else if (read.has_value() != c.has_value() || (read && !(*read == *c))) {
    std::abort();
  }
}

void desiredStateFile(std::string_view text) {
  bool want = text.size() <= profile::kMaxDesiredStateBytes && base::TrimSpace(text) == "up";
  if (profile::desiredUp(put("desired-state", text)) != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  settingsFile(text);
  appConfigFile(text);
  desiredStateFile(text);
  return 0;
}
