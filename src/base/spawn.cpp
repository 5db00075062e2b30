#include "base/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "base/unique_fd.h"

extern char** environ;

namespace ferrowick::base {
namespace {

// Owns the spawn attribute objects for the length of one spawn.
struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { posix_spawn_file_actions_init(&a); }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};

struct Attributes {
  posix_spawnattr_t a;
  // The child starts with default signal handling and nothing blocked,
  // whatever the parent set up for itself.
  Attributes() {
    posix_spawnattr_init(&a);
    sigset_t def, none;
    sigemptyset(&def);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&def, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&a, &def);
    posix_spawnattr_setsigmask(&a, &none);
    posix_spawnattr_setflags(&a, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~Attributes() { posix_spawnattr_destroy(&a); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// The inherited environment with `extra` ("NAME=value") set over it.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      std::string_view name = std::string_view(x).substr(0, x.find('=') + 1);
      if (entry.starts_with(name)) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Fills the pipe before the child exists, so a child that never reads
// cannot leave the writer blocked or raise SIGPIPE in this process.
int prefill(const Pipe& p, std::string_view input) {
  if (int err = SetNonBlocking(p.Write.Get()); err != 0) return err;
  while (!input.empty()) {
    ssize_t n = ::write(p.Write.Get(), input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN ? EMSGSIZE : errno;
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int ReadAll(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0) return 0;
    else if (errno != EINTR) return errno;
  }
}

SpawnResult Spawn(const SpawnRequest& request) {
  SpawnResult result;
  if (request.Argv.empty()) {
    result.StartError = EINVAL;
    return result;
  }
  Actions actions;
  Pipe in, out;

  switch (request.Stdin) {
    case SpawnRequest::In::kNull:
      posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      break;
    case SpawnRequest::In::kText: {
      if (int err = MakePipe(in); err != 0) {
        result.StartError = err;
        return result;
      }
      if (int err = prefill(in, request.Input); err != 0) {
        result.StartError = err;
        return result;
      }
      in.Write.Reset();  // the child sees the end of the input after the text
      posix_spawn_file_actions_adddup2(&actions.a, in.Read.Get(), STDIN_FILENO);
      break;
    }
    case SpawnRequest::In::kInherit:
      break;
  }

  switch (request.Stdout) {
    case SpawnRequest::Out::kCapture:
    case SpawnRequest::Out::kCaptureStdout: {
      if (int err = MakePipe(out); err != 0) {
        result.StartError = err;
        return result;
      }
      posix_spawn_file_actions_adddup2(&actions.a, out.Write.Get(), STDOUT_FILENO);
      if (request.Stdout == SpawnRequest::Out::kCapture)
        posix_spawn_file_actions_adddup2(&actions.a, out.Write.Get(), STDERR_FILENO);
      break;
    }
    case SpawnRequest::Out::kToFd:
      posix_spawn_file_actions_adddup2(&actions.a, request.OutputFd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions.a, request.OutputFd, STDERR_FILENO);
      break;
    case SpawnRequest::Out::kInherit:
      break;
  }

  Attributes attributes;
  std::vector<std::string> argvWords = request.Argv;
  std::vector<char*> argv = pointers(argvWords);
  std::vector<std::string> envWords;
  std::vector<char*> envp;
  if (!request.Env.empty()) {
    envWords = environmentWith(request.Env);
    envp = pointers(envWords);
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions.a, &attributes.a, argv.data(),
                          request.Env.empty() ? environ : envp.data());
  // Only the child keeps its ends: the reader sees the end of the output
  // when the child (and whatever it leaves running) closes them.
  in.Read.Reset();
  out.Write.Reset();
  if (rc != 0) {
    result.StartError = rc;
    return result;
  }

  if (out.Read.Valid()) {
    result.ReadError = request.Reader ? request.Reader(out.Read.Get(), result.Output) : ReadAll(out.Read.Get(), result.Output);
    // Closed before the wait: a child still writing after a failed read gets
    // EPIPE instead of blocking forever on a pipe nobody drains.
    out.Read.Reset();
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;  // neither exited nor signalled: a failure to the caller
  }
  if (WIFEXITED(status)) {
    result.Exited = true;
    result.ExitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace ferrowick::base
