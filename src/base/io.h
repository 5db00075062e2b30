// Raw descriptor writes: each call hands the whole text to the system,
// retrying after interruptions and short writes; errors are ignored, as a
// console that has gone away must not stop the program.
#pragma once

#include <cstddef>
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
Outcome ReplaceFile(const std::string& path, const std::string& content, unsigned mode, bool keepMode = true);

// The whole file. Fails with "open PATH: reason" or "read PATH: reason".
// For files this program made itself or that only root can write; a file
// anyone else can put in place goes through ReadRegularFile.
Result<std::string> ReadFile(const std::string& path);

// How ReadRegularFile treats a symbolic link at the path itself.
enum class Links { Follow, Refuse };

// The whole of a regular file of at most maxBytes bytes. Anything else is
// refused before a byte is read and without waiting: a directory, a FIFO, a
// socket or a device (a link to /dev/zero included) fails with "PATH is not a
// regular file", a longer file with "PATH is larger than N KiB" (or "N
// bytes" for a limit that is not whole KiB), and with Links::Refuse a
// symbolic link fails with "PATH is a symbolic link". At most maxBytes + 1
// bytes are ever read. A path that cannot be opened fails as ReadFile does,
// keeping the errno ("open PATH: no such file or directory").
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes, Links links = Links::Follow);

}  // namespace ferrowick::base
