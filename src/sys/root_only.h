// Whether something is root's alone: owned by root and writable by no one
// else, in directories that are root's alone all the way up to "/". Root
// runs and trusts only such files; anything else could be swapped by the
// user who can write it, and root would run that user's program.
#pragma once

#include <string>
#include <sys/stat.h>

#include "base/error.h"

namespace ferrowick::sys {

// Owned by root (uid 0) and writable by neither its group nor others.
bool RootOnly(const struct stat& st);

// The real path of the executable file `path` (symbolic links resolved),
// when it and every directory above it are RootOnly (or, for a directory,
// root's and sticky, like /tmp: there nobody else may rename root's entries);
// else why not, in one
// line that names the file or directory at fault ("PATH is owned by uid
// 501", "DIR can be written by others", …). `path` must be absolute.
base::Result<std::string> RootOnlyExecutable(const std::string& path);

}  // namespace ferrowick::sys
