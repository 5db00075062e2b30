#include "sys/process.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/format.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace ferrowick::sys {
namespace {

// The exit status of a finished run; -1 when it did not start, was ended by a
// signal, or its output could not be read to the end.
int codeOf(const base::SpawnResult& r) {
  if (!r.Started() || !r.Exited || r.ReadError != 0) return -1;
  return r.ExitStatus;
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

base::Outcome writeFd(int fd, const std::string& content, const std::string& path) {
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
base::Outcome makeParents(const std::filesystem::path& dir) {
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
  base::SpawnRequest request;
  request.Argv.push_back(program);
  request.Argv.insert(request.Argv.end(), args.begin(), args.end());
  if (input != nullptr) {
    request.Stdin = base::SpawnRequest::In::kText;
    request.Input = *input;
  }
  base::SpawnResult r = base::Spawn(request);
  RunResult result;
  result.code = codeOf(r);
  result.output = std::string(base::TrimSpace(r.Output));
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
  base::SpawnRequest request;
  request.Argv.push_back(program);
  request.Argv.insert(request.Argv.end(), args.begin(), args.end());
  request.Stdin = base::SpawnRequest::In::kInherit;
  request.Stdout = base::SpawnRequest::Out::kInherit;
  return codeOf(base::Spawn(request));
}

base::Outcome WriteAsRoot(const std::string& content, const std::string& destination, const std::string& mode) {
  return WriteAsRoot(content, destination, mode, platform::Current());
}

base::Outcome WriteAsRoot(const std::string& content, const std::string& destination, const std::string& mode,
                         const platform::Platform& platform) {
  std::string pattern = tempRoot() + "/ferrow-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return base::Err(base::SysError("mkdtemp", pattern, errno));
  TempDir staging{pattern};

  std::string staged = staging.path + "/staged";
  base::UniqueFd file(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.Valid()) return base::Err(base::SysError("open", staged, errno));
  if (auto s = writeFd(file.Get(), content, staged); !s) return s;
  if (auto s = file.Close(staged); !s) return s;

  int code = RunInteractive(platform.Tool("/usr/bin/sudo"),
                            {"install", "-m", mode, "-o", "root", "-g", platform.RootGroup(), staged, destination});
  if (code != 0) return base::Err(base::Errorf("sudo install to %s exited %d", destination, code));
  return {};
}

base::Outcome WriteAsRootNonInteractive(const std::string& content, const std::string& destination, mode_t perm) {
  std::filesystem::path dest(destination);
  if (auto s = makeParents(dest.parent_path()); !s) return s;

  std::string temp = destination + ".ferrow-XXXXXX";
  base::UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file.Valid()) return base::Err(base::SysError("open", destination, errno));
  bool renamed = false;
  struct Cleanup {
    const std::string& path;
    const bool& done;
    ~Cleanup() {
      if (!done) ::unlink(path.c_str());
    }
  } cleanup{temp, renamed};

  if (auto s = writeFd(file.Get(), content, destination); !s) return s;
  if (::fchmod(file.Get(), perm) != 0) return base::Err(base::SysError("chmod", destination, errno));
  int rc;
  do {
    rc = ::fchown(file.Get(), 0, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Err(base::SysError("chown", destination, errno));
  if (::fsync(file.Get()) != 0) return base::Err(base::SysError("sync", destination, errno));
  if (auto s = file.Close(destination); !s) return s;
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
