// Fuzz target: the AWS tools' shared files (~/.aws/config and credentials)
// are the user's, and other tools write them too. Whatever the text, the
// sections read come out again when written back in the files' own form,
// and a profile merged from both files holds exactly their keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aws/shared_files.h"

using namespace ferrowick::aws;

namespace {

std::string written(const Sections& sections) {
  std::string out;
  for (const auto& [name, section] : sections) {
    out += "[" + name + "]\n";
    for (const auto& [key, value] : section) out += key + "=" + value + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Sections read = ParseSharedFile(text);
  if (ParseSharedFile(written(read)) != read) std::abort();

  // The same text as both files: the credentials file's "[p]" and the config
  // file's "[profile p]" merge into one profile.
  SharedFiles files{read, read};
  for (const auto& [name, section] : read) {
    auto profile = files.Profile(name);
    if (!profile) std::abort();
    for (const auto& [key, value] : section) {
      if (!profile->contains(key) || profile->at(key) != value) std::abort();
    }
  }
  return 0;
}
