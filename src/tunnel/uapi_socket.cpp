// One exchange with the engine over its Unix socket.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/format.h"
#include "base/unique_fd.h"
#include "platform/platform.h"
#include "tunnel/uapi.h"

namespace ferrowick::tunnel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The two limits are counted separately: a slow connect does not eat into the exchange, and a call
// may wait about 5 + 10 = 15 seconds in total.
constexpr auto kConnectLimit = 5s;
constexpr auto kExchangeLimit = 10s;


// A non-blocking stream socket, closed on exec, that never raises SIGPIPE:
// built from calls every system has rather than socket(2)'s Linux-only type flags.
base::Result<base::UniqueFd> openSocket() {
  base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!s.Valid()) return base::Err(base::CallError("socket", errno));
  int fdFlags = ::fcntl(s.Get(), F_GETFD);
  // The flags are read first so that adding FD_CLOEXEC keeps the others.
  if (fdFlags < 0 || ::fcntl(s.Get(), F_SETFD, fdFlags | FD_CLOEXEC) < 0)
    return base::Err(base::CallError("fcntl", errno));
  // Non-blocking mode is what makes the deadlines work: calls return at once and the waiting is
  // done in waitFor.
  if (int err = base::SetNonBlocking(s.Get()); err != 0) return base::Err(base::CallError("fcntl", err));
#ifdef SO_NOSIGPIPE
  int on = 1;
  if (::setsockopt(s.Get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0)
    return base::Err(base::CallError("setsockopt", errno));
#endif
  return s;
}

// Waits until `fd` is ready for `events` or the deadline passes.
base::Outcome waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew on each turn, so interrupted polls do not extend the
    // deadline. It is cut to whole milliseconds, so a remainder of 0.4 ms is already a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Err(base::Error("i/o timeout"));
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    // poll also returns here for an error or a hang-up, so success means "try the call", not "it
    // will work".
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Err(base::CallError("poll", errno));
  }
}

base::Outcome connectWithin(int fd, const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The length must leave room for the closing NUL, which the zeroed struct supplies: a 108-byte
  // sun_path takes at most 107 characters.
  if (path.size() >= sizeof addr.sun_path)
    return base::Err(base::Error::WithErrno(base::Sprintf("dial unix %s: invalid argument", path), EINVAL));
  std::copy(path.begin(), path.end(), addr.sun_path);
  auto deadline = Clock::now() + kConnectLimit;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) return {};
  // In both cases the connection attempt carries on in the background, so it is waited for rather
  // than started again.
  if (errno != EINPROGRESS && errno != EINTR)
    return base::Err(base::Errorf("dial unix %s: %w", path, base::CallError("connect", errno)));
  if (auto w = waitFor(fd, POLLOUT, deadline); !w) return base::Err(base::Errorf("dial unix %s: %w", path, w.error()));
  // Becoming writable says that the attempt has ended, not how; SO_ERROR holds the outcome.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return base::Err(base::Errorf("dial unix %s: %w", path, base::CallError("connect", err)));
  return {};
}

}  // namespace

base::Result<std::string> ExchangeWithEngine(std::string_view device, std::string_view request, std::string_view runDir) {
  std::string path = std::string(runDir) + "/" + std::string(device) + ".sock";
  auto opened = openSocket();
  if (!opened) return base::Err(base::Errorf("%s is not answering on %s: %w", device, path, opened.error()));
  // From here the descriptor closes on every return path.
  base::UniqueFd s = std::move(*opened);
  if (auto c = connectWithin(s.Get(), path); !c)
    return base::Err(base::Errorf("%s is not answering on %s: %w", device, path, c.error()));

  // One deadline for everything that follows.
  auto deadline = Clock::now() + kExchangeLimit;
  std::string_view rest = request;
  while (!rest.empty()) {
    ssize_t n = ::send(s.Get(), rest.data(), rest.size(), platform::NoSignalSendFlags());
    if (n >= 0) {
      // send may take part of the data: if 3 of the 7 bytes of "get=1\n\n" go out, the next turn
      // sends the remaining 4.
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Err(base::Errorf("writing to %s: %w", path, base::CallError("write", errno)));
    if (auto w = waitFor(s.Get(), POLLOUT, deadline); !w) return base::Err(base::Errorf("writing to %s: %w", path, w.error()));
  }
  // The engine answers once it sees the end of the request.
  if (::shutdown(s.Get(), SHUT_WR) != 0) return base::Err(base::SysError("shutdown", path, errno));

  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s.Get(), buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // The end of the answer is the engine closing its side; the empty line that ends the protocol
    // text is not looked for here.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Err(base::Errorf("reading from %s: %w", path, base::CallError("read", errno)));
    if (auto w = waitFor(s.Get(), POLLIN, deadline); !w) return base::Err(base::Errorf("reading from %s: %w", path, w.error()));
  }
  return answer;
}

}  // namespace ferrowick::tunnel
