// The AWS tools' shared files: ~/.aws/config and ~/.aws/credentials (or the
// files AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE name). Sections of
// "key = value" lines; in the config file a profile's section is
// "[profile NAME]" (or "[default]"), an IAM Identity Center session's
// "[sso-session NAME]"; in the credentials file a profile's is "[NAME]".
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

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

// The largest shared file read; generated configurations of large
// organisations run to thousands of profiles.
inline constexpr std::size_t kMaxSharedFileBytes = 4 * 1024 * 1024;
// The largest cached IAM Identity Center token read.
inline constexpr std::size_t kMaxSsoCacheBytes = 64 * 1024;

// One shared file's text (a link to one is fine). Fails with "open PATH:
// reason" (ENOENT kept for a missing file), "PATH is not a regular file" for
// a FIFO, directory or device, and "PATH is larger than 4096 KiB", reading at
// most one byte past the limit.
base::Result<std::string> ReadSharedFile(const std::string& path);

// Both files as they are now; a missing or unreadable file is empty, and so
// is one refused by ReadSharedFile (the AWS tools, too, take a path that is
// not a regular file for a missing file).
SharedFiles LoadSharedFiles();

}  // namespace ferrowick::aws
