#include "support/hostile_files.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ferrowick::testing {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + " failed");
}

// The process's virtual size now, in bytes.
std::size_t virtualSize() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

const char* HostileName(Hostile kind) {
  switch (kind) {
    case Hostile::DevZeroLink: return "link to /dev/zero";
    case Hostile::Fifo: return "FIFO";
    case Hostile::Directory: return "directory";
    case Hostile::Oversize: return "one byte over the limit";
    case Hostile::LinkToFile: return "link to a regular file";
  }
  return "?";
}

void MakeHostile(Hostile kind, const std::string& path, std::size_t limit, const std::string& content) {
  switch (kind) {
    case Hostile::DevZeroLink:
      check(::symlink("/dev/zero", path.c_str()) == 0, "symlink " + path);
      return;
    case Hostile::Fifo:
      check(::mkfifo(path.c_str(), 0644) == 0, "mkfifo " + path);
      return;
    case Hostile::Directory:
      check(::mkdir(path.c_str(), 0755) == 0, "mkdir " + path);
      return;
    case Hostile::Oversize: {
      std::ofstream out(path, std::ios::binary);
      out << std::string(limit + 1, ' ');
      check(static_cast<bool>(out), "write " + path);
      return;
    }
    case Hostile::LinkToFile: {
      std::ofstream out(path + ".target", std::ios::binary);
      out << content;
      check(static_cast<bool>(out), "write " + path + ".target");
      out.close();
      check(::symlink((path + ".target").c_str(), path.c_str()) == 0, "symlink " + path);
      return;
    }
  }
}

GuardedOutcome Guarded(const std::function<void()>& read, const std::string& fifo) {
  GuardedOutcome outcome;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Started before the cap, which would leave no room for its stack.
  std::thread watcher([&] {
    if (fifo.empty()) return;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) return;
    outcome.waited = true;
    // Opening for reading and writing never waits, and counts as the writer
    // the reader is waiting for; closing it again leaves the reader at the end.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  struct rlimit before;
  check(::getrlimit(RLIMIT_AS, &before) == 0, "getrlimit");
  struct rlimit capped = before;
  capped.rlim_cur = virtualSize() + (std::size_t{256} << 20);
  if (before.rlim_cur != RLIM_INFINITY && before.rlim_cur < capped.rlim_cur) capped.rlim_cur = before.rlim_cur;
  check(::setrlimit(RLIMIT_AS, &capped) == 0, "setrlimit");
  std::exception_ptr other;
  try {
    read();
  } catch (const std::bad_alloc&) {
    outcome.ranOutOfMemory = true;
  } catch (const std::length_error&) {
    outcome.ranOutOfMemory = true;
  } catch (...) {
    other = std::current_exception();
  }
  ::setrlimit(RLIMIT_AS, &before);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watcher.join();
  if (other) std::rethrow_exception(other);
  return outcome;
}

}  // namespace ferrowick::testing
