// Running a test inside a throw-away lab: its own network namespace and a
// private mount namespace in which /run (so /var/run/wireguard) and
// /etc/wireguard are fresh, empty tmpfs mounts. Nothing on the machine is
// touched, and everything the test started goes away with the namespace.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ferrowick::testing {

// Whether this process is the test running inside the lab.
bool InLab();

// Runs this test binary again inside a new lab, limited to `testName`
// ("Suite.Name"), and returns its exit status; its output lands in `output`.
// Needs root.
int RunInLab(const std::string& testName, std::string* output);

// Inside the lab: a process started in the background with its output in a
// file; stopped (SIGTERM, then SIGKILL) when the object goes away.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args);
  ~Background();
  int Pid() const { return pid_; }
  // Waits up to `seconds` for the process to end by itself.
  bool WaitExit(double seconds);

 private:
  int pid_ = -1;
};

// The wireguard-go engine: third_party's copy when built, else the one on PATH.
std::string EngineBinary();

// Polls `ready` every 10 ms for up to `seconds`; whether it became true. For
// outside processes that take real time (an engine starting, a handshake).
bool Eventually(double seconds, const std::function<bool()>& ready);

}  // namespace ferrowick::testing
