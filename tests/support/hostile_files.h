// Things a reader of files that others can put in place must refuse, made at
// a path for a test, and a guard that turns what they provoke in a careless
// reader (waiting on a FIFO forever, allocating until the machine runs out)
// into a plain test failure instead of a hung or dead test run.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ferrowick::testing {

enum class Hostile {
  DevZeroLink,  // a symbolic link to /dev/zero: endless bytes
  Fifo,         // a FIFO nobody writes to: opening it for reading waits
  Directory,
  Oversize,     // a regular file one byte longer than the limit given
  LinkToFile,   // a symbolic link to a small regular file
};

const char* HostileName(Hostile kind);

// Puts `kind` at `path` (which must not exist); `limit` sizes Oversize.
// LinkToFile's target, path + ".target", holds `content`.
void MakeHostile(Hostile kind, const std::string& path, std::size_t limit = 0, const std::string& content = "");

struct GuardedOutcome {
  bool waited = false;       // had to be freed from a FIFO
  bool ranOutOfMemory = false;
};

// Runs `read` with the address space capped 256 MiB above what the
// process uses, and, when `fifo` is not empty, a watcher that after a few
// seconds opens that FIFO for writing and closes it again, so a reader stuck
// in it comes back. A correct reader is never touched by either.
GuardedOutcome Guarded(const std::function<void()>& read, const std::string& fifo = "");

}  // namespace ferrowick::testing
