#include "base/spawn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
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
  // whatever the parent set up for itself; with `ownGroup`, as the leader of
  // a new process group.
  explicit Attributes(bool ownGroup) {
    posix_spawnattr_init(&a);
    sigset_t def, none;
    sigemptyset(&def);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&def, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&a, &def);
    posix_spawnattr_setsigmask(&a, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
      posix_spawnattr_setpgroup(&a, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&a, flags);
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

// --- Children that go with this process -------------------------------------
//
// While a child with a group of its own runs, the stop signals are caught:
// the handler ends every such group and wakes the spawns waiting on them
// through their pipes. The last spawn to finish puts the previous handling
// back and raises the signal again, so the process then ends (or runs its
// own handler) as it would have.

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int kSlots = 16;

struct Slot {
  std::atomic<pid_t> group{0};
  std::atomic<int> wake{-1};
};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

Slot gSlots[kSlots];
std::atomic<int> gCaught{0};
std::mutex gMu;  // guards what follows; never taken in the handler
int gUsers = 0;
struct sigaction gPrevious[std::size(kStopSignals)];
bool gReplaced[std::size(kStopSignals)];

// Ends the group (stopped members are woken to take the signal). Never the
// caller's own group or every process: only a real leader's id is used.
void signalGroup(pid_t group, int sig) {
  if (group > 1) ::kill(-group, sig);
}

extern "C" void onStopSignal(int sig) {
  int savedErrno = errno;
  gCaught.store(sig);
  for (Slot& s : gSlots) {
    pid_t g = s.group.load();
    if (g > 1) {
      ::kill(-g, SIGTERM);
      ::kill(-g, SIGCONT);
    }
    int fd = s.wake.load();
    if (fd >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
  }
  errno = savedErrno;
}

// One spawn's registration: its slot, and the handlers while any is held.
class StopWatch {
 public:
  // `wakeFd`: the write end of the pipe the handler wakes the spawn through.
  explicit StopWatch(int wakeFd) {
    std::lock_guard lock(gMu);
    for (Slot& s : gSlots) {
      if (s.wake.load() < 0) {
        slot_ = &s;
        s.group.store(0);
        s.wake.store(wakeFd);
        break;
      }
    }
    if (gUsers++ > 0) return;
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      gReplaced[i] = false;
      if (::sigaction(kStopSignals[i], nullptr, &gPrevious[i]) != 0) continue;
      // A signal this process ignores stays ignored, and ends nothing.
      if (!(gPrevious[i].sa_flags & SA_SIGINFO) && gPrevious[i].sa_handler == SIG_IGN) continue;
      gReplaced[i] = ::sigaction(kStopSignals[i], &sa, nullptr) == 0;
    }
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  // Records the child's group; a signal that came before it is acted on now.
  void Watch(pid_t group) {
    if (slot_ != nullptr) slot_->group.store(group);
    if (gCaught.load() != 0) {
      signalGroup(group, SIGTERM);
      signalGroup(group, SIGCONT);
    }
  }

  int Caught() const { return gCaught.load(); }

  // Gives the slot back; the last holder restores the handlers and passes on
  // a signal that came meanwhile.
  ~StopWatch() {
    int pending = 0;
    {
      std::lock_guard lock(gMu);
      if (slot_ != nullptr) {
        slot_->group.store(0);
        slot_->wake.store(-1);
      }
      if (--gUsers > 0) return;
      for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        if (gReplaced[i]) ::sigaction(kStopSignals[i], &gPrevious[i], nullptr);
      pending = gCaught.exchange(0);
    }
    if (pending != 0) ::raise(pending);
  }

 private:
  Slot* slot_ = nullptr;
};

using SteadyClock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll(): -1 for none, at least 0.
int pollTimeout(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool drainWake(int fd) {
  char buf[16];
  bool any = false;
  while (::read(fd, buf, sizeof buf) > 0) any = true;
  return any;
}

// What ended a watched wait early.
enum class Stop { kNone, kSilent, kSignal };

// Reads `fd` to its end while watching the silence limit and the wake pipe.
// The deadline moves with every byte read.
Stop readWatched(int fd, int wakeFd, Duration silence, std::string& out, int& readError) {
  std::optional<SteadyClock::time_point> deadline;
  if (silence > Duration::zero()) deadline = SteadyClock::now() + silence;
  char buf[8192];
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, pollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = errno;
      return Stop::kNone;
    }
    if (wakeFd >= 0 && (fds[1].revents & POLLIN) && drainWake(wakeFd)) return Stop::kSignal;
    if (n == 0) {
      if (deadline && SteadyClock::now() >= *deadline) return Stop::kSilent;
      continue;
    }
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<std::size_t>(got));
      if (deadline) deadline = SteadyClock::now() + silence;
    } else if (got == 0) {
      return Stop::kNone;
    } else if (errno != EINTR && errno != EAGAIN) {
      readError = errno;
      return Stop::kNone;
    }
  }
}

// Waits for `pid` until it ends (true, `status` filled), the deadline passes
// or the wake pipe is written (false, `stop` says which); false with `stop`
// left alone when waitpid itself fails.
bool waitWatched(pid_t pid, int wakeFd, std::optional<SteadyClock::time_point> deadline, int& status, Stop& stop) {
  int nap = 1;  // a child normally ends right after closing its output: look again soon, then less often
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (deadline && SteadyClock::now() >= *deadline) {
      stop = Stop::kSilent;
      return false;
    }
    struct pollfd w = {wakeFd, POLLIN, 0};
    int timeout = deadline ? std::min(nap, std::max(pollTimeout(deadline), 1)) : nap;
    if (::poll(&w, 1, timeout) > 0 && drainWake(wakeFd)) {
      stop = Stop::kSignal;
      return false;
    }
    nap = std::min(nap * 2, 50);
  }
}

// Ends the program (and its group): SIGTERM, up to `grace` to go, then SIGKILL.
void endProgram(pid_t pid, bool group, Duration grace, int& status) {
  auto send = [&](int sig) { group ? signalGroup(pid, sig) : (void)::kill(pid, sig); };
  send(SIGTERM);
  send(SIGCONT);
  auto until = SteadyClock::now() + grace;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (group) signalGroup(pid, SIGKILL);  // whatever it left behind
      return;
    }
    if (r < 0 && errno != EINTR) return;
    if (SteadyClock::now() >= until) break;
    ::poll(nullptr, 0, 10);
  }
  send(SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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

  // A watched spawn polls its output and wait, and hears of stop signals
  // through a pipe of its own.
  const bool watched = request.OwnGroup || request.SilenceLimit > Duration::zero();
  Pipe wake;
  if (watched) {
    if (int err = MakePipe(wake); err != 0) {
      result.StartError = err;
      return result;
    }
    if (int err = SetNonBlocking(wake.Read.Get()); err != 0) {
      result.StartError = err;
      return result;
    }
    if (int err = SetNonBlocking(wake.Write.Get()); err != 0) {
      result.StartError = err;
      return result;
    }
  }
  std::optional<StopWatch> stopWatch;
  if (request.OwnGroup) stopWatch.emplace(wake.Write.Get());

  Attributes attributes(request.OwnGroup);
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

  if (stopWatch) stopWatch->Watch(pid);

  int status = 0;
  if (!watched) {
    if (out.Read.Valid()) {
      result.ReadError =
          request.Reader ? request.Reader(out.Read.Get(), result.Output) : ReadAll(out.Read.Get(), result.Output);
      // Closed before the wait: a child still writing after a failed read gets
      // EPIPE instead of blocking forever on a pipe nobody drains.
      out.Read.Reset();
    }
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return result;  // neither exited nor signalled: a failure to the caller
    }
  } else {
    Stop stop = Stop::kNone;
    std::optional<SteadyClock::time_point> deadline;
    if (request.SilenceLimit > Duration::zero()) deadline = SteadyClock::now() + request.SilenceLimit;
    if (out.Read.Valid()) {
      if (request.Reader) {
        result.ReadError = request.Reader(out.Read.Get(), result.Output);
      } else {
        stop = readWatched(out.Read.Get(), wake.Read.Get(), request.SilenceLimit, result.Output, result.ReadError);
        // The silence is counted again from the end of the output.
        if (deadline) deadline = SteadyClock::now() + request.SilenceLimit;
      }
      out.Read.Reset();
    }
    bool ended = stop == Stop::kNone && waitWatched(pid, wake.Read.Get(), deadline, status, stop);
    if (!ended) {
      if (stop == Stop::kNone) return result;  // waitpid failed: a failure to the caller
      endProgram(pid, request.OwnGroup, request.StopGrace, status);
      result.Silent = stop == Stop::kSilent;
    }
    if (stopWatch) result.Interrupted = stopWatch->Caught();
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
