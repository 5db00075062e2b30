// The AWS tools' shared files: ~/.aws/config and ~/.aws/credentials (or the
// files AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE name). Sections of
// "key = value" lines; in the config file a profile's section is
// "[profile NAME]" (or "[default]"), an IAM Identity Center session's
// "[sso-session NAME]"; in the credentials file a profile's is "[NAME]".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowick::aws {

using Section = std::map<std::string, std::string>;
using Sections = std::map<std::string, Section>;  // by the name between the brackets

// Reads the sections of one file. Comment lines (# or ;) and lines that are
// neither header nor setting are skipped, as are indented sub-settings.
Sections ParseSharedFile(std::string_view text);

std::string HomeDir();
std::string ConfigFilePath();
std::string CredentialsFilePath();

struct SharedFiles {
  Sections Config;
  Sections Credentials;
  // The profile's settings from both files (the credentials file wins on a
  // key both set); nullopt when neither file has the profile.
  std::optional<Section> Profile(const std::string& name) const;
  std::optional<Section> SsoSession(const std::string& name) const;
};

// Both files as they are now; a missing or unreadable file is empty.
SharedFiles LoadSharedFiles();

}  // namespace ferrowick::aws
