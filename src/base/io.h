// Raw descriptor writes: each call hands the whole text to the system,
// retrying after interruptions and short writes; errors are ignored, as a
// console that has gone away must not stop the program.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrowick::base {

void WriteAll(int fd, std::string_view text);

// Replaces `path` with `content` in one step: a new file beside it, given
// the old file's mode (or `mode` for a new file, or always `mode` when
// keepMode is false), renamed over it. A reader
// sees the old content or the new, never a torn file; on failure the old
// file is untouched.
Status ReplaceFile(const std::string& path, const std::string& content, unsigned mode, bool keepMode = true);

// The whole file. Fails with "open PATH: reason" or "read PATH: reason".
Result<std::string> ReadFile(const std::string& path);

}  // namespace ferrowick::base
