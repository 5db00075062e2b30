#include "sys/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/format.h"
#include "base/text.h"

extern char** environ;

namespace ferrowick::sys {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<char*> argvFor(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The child starts with default signal handling and nothing blocked, whatever
// the parent set up for itself.
void resetSignals(posix_spawnattr_t* attr) {
  sigset_t def, none;
  sigemptyset(&def);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&def, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr, &def);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

int waitCode(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Removes a directory tree when it goes out of scope.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  std::string root = (t != nullptr && *t != '\0') ? t : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

base::Status writeFd(int fd, const std::string& content, const std::string& path) {
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::SysError("write", path, errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Like mkdir -p with mode 0700 for what it creates; existing directories keep their mode.
base::Status makeParents(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Err(base::SysError("mkdir", dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = makeParents(dir.parent_path()); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Err(base::SysError("mkdir", dir.string(), errno));
  return {};
}

}  // namespace

namespace {

// Runs the program with `input` on its standard input (the null device when
// there is none), collecting standard output and error together.
RunResult runCapturing(const std::string& program, const std::vector<std::string>& args, const std::string* input) {
  RunResult result;
  int fds[2], in[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  Fd readEnd{fds[0]}, writeEnd{fds[1]};
  if (input != nullptr && ::pipe2(in, O_CLOEXEC) != 0) return result;
  Fd inRead{in[0]}, inWrite{in[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input != nullptr) posix_spawn_file_actions_adddup2(&actions, inRead.fd, STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  resetSignals(&attr);

  auto argv = argvFor(program, args);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();
  inRead.reset();
  if (rc != 0) return result;
  if (input != nullptr) {
    // Small inputs only (a command line): the pipe holds them without the child reading first.
    std::string_view rest = *input;
    while (!rest.empty()) {
      ssize_t n = ::write(inWrite.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    inWrite.reset();
  }

  std::string captured;
  bool readFailed = false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      captured.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readFailed = true;
      break;
    }
  }
  readEnd.reset();
  result.code = waitCode(pid);
  if (readFailed && result.code == 0) result.code = -1;
  result.output = std::string(base::TrimSpace(captured));
  return result;
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args) {
  return runCapturing(program, args, nullptr);
}

RunResult RunWithInput(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  return runCapturing(program, args, &input);
}

int RunInteractive(const std::string& program, const std::vector<std::string>& args) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  resetSignals(&attr);
  auto argv = argvFor(program, args);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  return waitCode(pid);
}

base::Status WriteAsRoot(const std::string& content, const std::string& destination, const std::string& mode) {
  return WriteAsRoot(content, destination, mode, platform::Current());
}

base::Status WriteAsRoot(const std::string& content, const std::string& destination, const std::string& mode,
                         const platform::Platform& platform) {
  std::string pattern = tempRoot() + "/ferrow-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return base::Err(base::SysError("mkdtemp", pattern, errno));
  TempDir staging{pattern};

  std::string staged = staging.path + "/staged";
  Fd file{::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (file.fd < 0) return base::Err(base::SysError("open", staged, errno));
  if (auto s = writeFd(file.fd, content, staged); !s) return s;
  if (::close(file.fd) != 0) {
    file.fd = -1;
    return base::Err(base::SysError("close", staged, errno));
  }
  file.fd = -1;

  int code = RunInteractive(platform.Tool("/usr/bin/sudo"),
                            {"install", "-m", mode, "-o", "root", "-g", platform.RootGroup(), staged, destination});
  if (code != 0) return base::Err(base::Errorf("sudo install to %s exited %d", destination, code));
  return {};
}

base::Status WriteAsRootNonInteractive(const std::string& content, const std::string& destination, mode_t perm) {
  std::filesystem::path dest(destination);
  if (auto s = makeParents(dest.parent_path()); !s) return s;

  std::string temp = destination + ".ferrow-XXXXXX";
  Fd file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0) return base::Err(base::SysError("open", destination, errno));
  bool renamed = false;
  struct Cleanup {
    const std::string& path;
    const bool& done;
    ~Cleanup() {
      if (!done) ::unlink(path.c_str());
    }
  } cleanup{temp, renamed};

  if (auto s = writeFd(file.fd, content, destination); !s) return s;
  if (::fchmod(file.fd, perm) != 0) return base::Err(base::SysError("chmod", destination, errno));
  int rc;
  do {
    rc = ::fchown(file.fd, 0, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Err(base::SysError("chown", destination, errno));
  if (::fsync(file.fd) != 0) return base::Err(base::SysError("sync", destination, errno));
  if (::close(file.fd) != 0) {
    file.fd = -1;
    return base::Err(base::SysError("close", destination, errno));
  }
  file.fd = -1;
  if (::rename(temp.c_str(), destination.c_str()) != 0) return base::Err(base::SysError("rename", destination, errno));
  renamed = true;
  return {};
}

void ExtendPath() {
  const char* current = std::getenv("PATH");
  std::string path = current != nullptr ? current : "";
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    if (path.find(dir) == std::string::npos) {
      path += ":";
      path += dir;
    }
  }
  ::setenv("PATH", path.c_str(), 1);
}

std::string CurrentUsername() { return CurrentUsername(platform::Current()); }

std::string CurrentUsername(const platform::Platform& platform) {
  if (const char* s = std::getenv("SUDO_USER"); s != nullptr && *s != '\0' && std::string_view(s) != "root") return s;
  if (::geteuid() == 0) {
    if (auto who = platform.ConsoleUserFromEnvironment(); who && !who->empty() && *who != "root") return *who;
    if (auto cmd = platform.ConsoleUserCommand(); !cmd.empty()) {
      RunResult r = Run(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()));
      if (r.code == 0 && !r.output.empty() && r.output != "root") return r.output;
    }
  }
  if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) {
    std::string name = pw->pw_name;
    if (!name.empty() && name != "root") return name;
  }
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

}  // namespace ferrowick::sys
