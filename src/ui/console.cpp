#include "ui/console.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <termios.h>
#include <unistd.h>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"

namespace ferrowick::ui {
namespace {

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::kStep: return "step";
    case Kind::kDone: return "done";
    case Kind::kWarn: return "warn";
    case Kind::kInfo: return "info";
    case Kind::kFail: return "fail";
  }
  return "info";
}

std::string eventLine(Kind kind, std::string_view message) {
  base::Json event = base::Json::object();
  event["kind"] = std::string(kindName(kind));
  event["message"] = std::string(message);
  return base::EncodeCompact(event) + "\n";
}

// While echo is off, a signal that ends the process must give the terminal
// its echo back first.
int gSecretFd = -1;
struct termios gSavedTerm;

extern "C" void restoreEchoAndDie(int sig) {
  if (gSecretFd >= 0) ::tcsetattr(gSecretFd, TCSANOW, &gSavedTerm);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The note an interruption writes: two buffers, the handler reading the one
// last published, so that it never sees a line half written. A note is set
// from the one thread that runs the command, never from the handler.
constexpr std::size_t kNoteSize = 1024;
char gNotes[2][kNoteSize];
std::size_t gNoteLengths[2];
int gNoteFds[2];
std::atomic<int> gNote{-1};  // the published buffer; -1 for none

extern "C" void writeNoteAndExit(int sig) {
  int which = gNote.load();
  if (which < 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  // The line a step left for this moment, then the status a shell gives a
  // command Ctrl-C ended.
  const char* p = gNotes[which];
  std::size_t left = gNoteLengths[which];
  while (left > 0) {
    ssize_t n = ::write(gNoteFds[which], p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(130);
}

}  // namespace

void Console::CatchInterrupts() {
  catching_ = true;
  struct sigaction sa = {};
  sa.sa_handler = writeNoteAndExit;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

std::string Console::InterruptLine(std::string_view left) const {
  std::string text = base::Sprintf("Interrupted: %s. Run the same command again to resume.", left);
  if (event_) return eventLine(Kind::kFail, text);
  return "\n\u2717 " + base::EscapeUnprintable(text) + "\n";
}

void Console::SetInterruptNote(std::string_view left) {
  if (!catching_) return;
  if (left.empty()) {
    gNote.store(-1);
    return;
  }
  std::string line = InterruptLine(left);
  if (line.size() > kNoteSize) line = line.substr(0, kNoteSize - 1) + "\n";
  int next = gNote.load() == 0 ? 1 : 0;
  std::copy(line.begin(), line.end(), gNotes[next]);
  gNoteLengths[next] = line.size();
  gNoteFds[next] = event_ ? out_ : err_;
  gNote.store(next);
}

void Console::Report(Kind kind, std::string_view message) {
  if (event_) {
    base::WriteAll(out_, eventLine(kind, message));
    return;
  }
  std::string line;
  switch (kind) {
    case Kind::kStep: line = "\n\u25B8 "; break;
    case Kind::kDone: line = "  \u2713 "; break;
    case Kind::kWarn: line = "  ! "; break;
    case Kind::kInfo: line = "  "; break;
    case Kind::kFail: line = "\n\u2717 "; break;
  }
  // Whatever a message carries from outside (an AWS error's text, a file's
  // content, a label another machine wrote) reaches the terminal as text:
  // escape sequences, carriage returns and the like are written escaped, as
  // EscapeUnprintable writes them. A message's own line breaks stay; text
  // from outside that must stay on one line is escaped where it is put in.
  for (std::size_t start = 0;;) {
    std::size_t end = message.find('\n', start);
    line += base::EscapeUnprintable(message.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    line.push_back('\n');
    start = end + 1;
  }
  line.push_back('\n');
  base::WriteAll(kind == Kind::kFail ? err_ : out_, line);
}

void Console::Fail(std::string_view message) {
  Report(Kind::kFail, message);
  std::_Exit(1);
}

void Console::Result(const std::map<std::string, std::string>& data) {
  if (!event_) return;
  base::SortedJson event = base::SortedJson::object();
  event["data"] = base::SortedJson::object();
  for (const auto& [k, v] : data) event["data"][k] = v;
  event["kind"] = "result";
  base::WriteAll(out_, base::EncodeCompact(event) + "\n");
}

base::Result<std::string> Console::readLine() {
  for (;;) {
    std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (inputEnded_) {
      buffered_.clear();
      return base::Err(base::Error("EOF"));
    }
    char chunk[4096];
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::SysError("read", "/dev/stdin", errno));
    }
    if (n == 0) {
      inputEnded_ = true;
      continue;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Console::failRead(const base::Error& e) { Fail(base::Sprintf("Could not read input: %v", e)); }

std::string Console::Ask(std::string_view prompt, std::string_view def) {
  base::WriteAll(out_, base::Sprintf("  %s [%s]: ", prompt, def));
  auto line = readLine();
  if (!line) failRead(line.error());
  std::string answer(base::TrimSpace(*line));
  return answer.empty() ? std::string(def) : answer;
}

bool Console::Confirm(std::string_view prompt, bool defaultYes) {
  base::WriteAll(out_, base::Sprintf("  %s (%s): ", prompt, defaultYes ? "Y/n" : "y/N"));
  auto line = readLine();
  if (!line) failRead(line.error());
  std::string answer = base::ToLowerASCII(base::TrimSpace(*line));
  if (answer.empty()) return defaultYes;
  return answer[0] == 'y';
}

base::Result<std::string> Console::readSecretLine() {
  struct termios old;
  if (::tcgetattr(in_, &old) != 0) return base::Err(base::Error(base::ErrnoText(errno)));
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;

  gSavedTerm = old;
  gSecretFd = in_;
  struct sigaction sa = {}, oldInt, oldTerm, oldHup, oldQuit;
  sa.sa_handler = restoreEchoAndDie;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  ::sigaction(SIGHUP, &sa, &oldHup);
  ::sigaction(SIGQUIT, &sa, &oldQuit);

  base::Result<std::string> result;
  if (::tcsetattr(in_, TCSANOW, &quiet) != 0) {
    result = base::Err(base::Error(base::ErrnoText(errno)));
  } else {
    std::string line;
    for (;;) {
      char c;
      ssize_t n = ::read(in_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = base::Err(base::SysError("read", "/dev/stdin", errno));
        break;
      }
      if (n == 0) {
        result = base::Err(base::Error("EOF"));
        break;
      }
      if (c == '\n') {
        result = std::move(line);
        break;
      }
      if (c == '\b') {
        if (!line.empty()) line.pop_back();
      } else {
        line.push_back(c);
      }
    }
    ::tcsetattr(in_, TCSANOW, &old);
  }

  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  gSecretFd = -1;
  return result;
}

std::string Console::AskSecret(std::string_view prompt) {
  base::WriteAll(out_, base::Sprintf("  %s: ", prompt));
  auto line = readSecretLine();
  // The user's Return was not echoed.
  base::WriteAll(out_, "\n");
  if (!line) failRead(line.error());
  return std::string(base::TrimSpace(*line));
}

Console& Default() {
  static Console console(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  return console;
}

}  // namespace ferrowick::ui
