// The supervisor's loop for a soak that compresses days into minutes:
// `running::Supervise` with the running system's own parts (the engines, the
// raise and the drop, the engines' reports, the routing socket's news, the
// log on standard output kept within its cap), only its clock changed. Each
// wait sleeps a FACTOR-th of its length, so a pass comes FACTOR times as
// often; the time it reads stays the real one, since the engines' handshake
// times it compares with are real.
//
//   supervise_soak FACTOR RECORD STORE
//
// STORE is the profile store (every supervised profile in it, waking as
// "nobody"). RECORD, appended to, says what happened when, for the soak's
// checks, one line each, times in milliseconds since the epoch:
//   pid PID                  first, this process
//   MS pass N                pass N begins (the first at start)
//   MS log N MESSAGE         pass N (or the wait after it) logged MESSAGE
//                            (its line breaks and backslashes escaped)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "running/supervise.h"

namespace {

using namespace ferrowick;

class Record {
 public:
  explicit Record(int fd) : fd_(fd) {}
  void Line(const std::string& what) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::RealClock().Now().time_since_epoch());
    base::WriteAll(fd_, std::to_string(ms.count()) + " " + what + "\n");
  }
  void PassBegins() { Line("pass " + std::to_string(++pass_)); }
  // One line whatever the message holds: a backslash and a line break are
  // written as \\ and \n.
  void Logged(const std::string& message) {
    std::string escaped;
    for (char c : message) {
      if (c == '\\' || c == '\n') escaped += '\\';
      escaped += c == '\n' ? 'n' : c;
    }
    Line("log " + std::to_string(pass_) + " " + escaped);
  }

 private:
  int fd_;
  long pass_ = 0;
};

// Real time, waits shortened. A pass begins once the waits since the last
// one add up to the supervisor's period: its waits are all it sleeps on this
// clock (raising a tunnel waits on its own).
class CompressedClock : public base::Clock {
 public:
  CompressedClock(long factor, Record& record) : factor_(factor), record_(record) {}
  base::Time Now() override { return base::RealClock().Now(); }
  void Sleep(base::Duration d) override {
    base::RealClock().Sleep(d / factor_);
    slept_ += d;
    if (slept_ >= running::kSupervisePeriod) {
      slept_ = base::Duration::zero();
      record_.PassBegins();
    }
  }

 private:
  long factor_;
  Record& record_;
  base::Duration slept_{};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: supervise_soak FACTOR RECORD STORE\n");
    return 2;
  }
  char* end = nullptr;
  long factor = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || factor < 1 || factor > 1000) {
    std::fprintf(stderr, "supervise_soak: FACTOR must be a whole number from 1 to 1000, not %s\n", argv[1]);
    return 2;
  }
  int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[2]);
    return 1;
  }
  Record record(fd);
  base::WriteAll(fd, "pid " + std::to_string(::getpid()) + "\n");
  CompressedClock clock(factor, record);

  running::SuperviseOptions o;
  o.Profiles = argv[3];
  o.WakeUser = "nobody";
  running::SuperviseEnv env;
  env.Sys.Clock = &clock;
  env.Log = [log = env.Log, &record](const std::string& message) {
    log(message);
    record.Logged(message);
  };
  record.PassBegins();
  running::Supervise(o, env);
  return 0;
}
