#include "base/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace ferrowick::base {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// Reads from `fd` until the end, or until one byte past `limit` has been
// read, so that a caller can tell a file over its limit without reading it all.
Result<std::string> readUpTo(int fd, const std::string& path, std::size_t limit) {
  std::string out;
  char buf[8192];
  while (out.size() <= limit) {
    std::size_t room = limit - out.size();
    ssize_t n = ::read(fd, buf, room >= sizeof buf ? sizeof buf : room + 1);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Err(SysError("read", path, errno));
    }
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Err(SysError("open", path, errno));
  return readUpTo(fd.Get(), path, SIZE_MAX);
}

namespace {

std::string sizeText(std::size_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Error tooLarge(const std::string& path, std::size_t maxBytes) {
  return Error(path + " is larger than " + sizeText(maxBytes));
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes, Links links) {
  // Looking before opening keeps devices and FIFOs from being opened at all
  // (opening some devices does something); the second look, at what was
  // actually opened, closes the race with a file swapped in between.
  struct stat st;
  int rc = links == Links::Refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) return Err(SysError("open", path, errno));
  if (S_ISLNK(st.st_mode)) return Err(Error(path + " is a symbolic link"));
  if (!S_ISREG(st.st_mode)) return Err(Error(path + " is not a regular file"));
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return Err(tooLarge(path, maxBytes));

  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && links == Links::Refuse) return Err(Error(path + " is a symbolic link"));
    return Err(SysError("open", path, errno));
  }
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Err(SysError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(Error(path + " is not a regular file"));
  }
  // The size seen above may be stale (a file still being written, or one of
  // the kernel's files that report none), so the reading stops by itself one
  // byte past the limit.
  auto out = readUpTo(fd, path, maxBytes);
  ::close(fd);
  if (!out) return out;
  if (out->size() > maxBytes) return Err(tooLarge(path, maxBytes));
  return out;
}

Outcome ReplaceFile(const std::string& path, const std::string& content, unsigned mode, bool keepMode) {
  struct stat st;
  if (keepMode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Err(SysError("open", path, errno));
  auto fail = [&](const char* op) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Err(SysError(op, path, err));
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Err(SysError("close", path, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Err(SysError("rename", path, err));
  }
  return {};
}

}  // namespace ferrowick::base
