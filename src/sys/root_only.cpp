#include "sys/root_only.h"

#include <cerrno>
#include <filesystem>

#include "base/format.h"

namespace ferrowick::sys {
namespace {

namespace fs = std::filesystem;

// Why `st` is not root's alone, or empty when it is.
std::string notRootOnly(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0) return base::Sprintf("%s is owned by uid %d, not root", path, static_cast<int>(st.st_uid));
  if ((st.st_mode & S_IWOTH) != 0) return base::Sprintf("%s can be written by every user", path);
  if ((st.st_mode & S_IWGRP) != 0) return base::Sprintf("%s can be written by its group (gid %d)", path, static_cast<int>(st.st_gid));
  return "";
}

}  // namespace

bool RootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

base::Result<std::string> RootOnlyExecutable(const std::string& path) {
  if (path.empty() || path[0] != '/') return base::Err(base::Errorf("%s is not an absolute path", path));
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return base::Err(base::Errorf("%s cannot be examined: %s", path, ec.message()));
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) return base::Err(base::SysError("stat", real.string(), errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return base::Err(base::Errorf("%s is not an executable file", real.string()));
  if (auto why = notRootOnly(real.string(), st); !why.empty()) return base::Err(base::Error(why));
  // Every directory above it: whoever can write one can rename the file away
  // and put another in its place. A sticky directory of root's, like /tmp, is
  // the exception: there only an entry's owner may rename or remove it, and
  // the entry below (the file or the directory checked just before) is root's.
  for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0) return base::Err(base::SysError("stat", dir.string(), errno));
    const bool rootsSticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if (auto why = notRootOnly(dir.string(), st); !why.empty() && !rootsSticky) return base::Err(base::Error(why));
    if (dir == dir.root_path()) break;
  }
  return real.string();
}

}  // namespace ferrowick::sys
