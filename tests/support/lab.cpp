#include "support/lab.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/test_support.h"

extern char** environ;

namespace ferrowick::testing {
namespace {

constexpr char kLabVariable[] = "FERROWICK_IN_LAB";

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace

bool InLab() {
  static const bool inLab = [] {
    const char* v = std::getenv(kLabVariable);
    if (v == nullptr || std::string(v) != "1") return false;
    // A lab that cannot be set up fails the test here, saying why: going on
    // outside it would run the test against the machine, or start another lab.
    auto fail = [](const std::string& why) {
      std::fprintf(stderr, "the lab could not be set up: %s\n", why.c_str());
      std::_Exit(1);
    };
    // Make the mounts private to this namespace and give the lab fresh run and config directories.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making / private: " + std::string(std::strerror(errno)));
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) fail("a tmpfs on /run: " + std::string(std::strerror(errno)));
    // Made over a cover in memory where the machine has no /etc/wireguard.
    auto fresh = RunProgram(FERROWICK_SOURCE_DIR "/tools/harness/fresh-dir", {"-m", "0700", "/etc/wireguard"});
    if (fresh.status != 0) fail("/etc/wireguard: " + fresh.err);
    return true;
  }();
  return inLab;
}

int RunInLab(const std::string& testName, std::string* output) {
  auto o = RunProgram("/usr/bin/unshare",
                      {"--net", "--mount", "--fork", selfPath(), "--gtest_filter=" + testName}, "",
                      {std::string(kLabVariable) + "=1"});
  *output = o.out + o.err;
  return o.status;
}

Background::Background(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

bool Background::WaitExit(double seconds) {
  if (pid_ < 0) return true;
  bool done = Eventually(seconds, [&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; });
  if (done) pid_ = -1;
  return done;
}

Background::~Background() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (!WaitExit(2)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string EngineBinary() {
  std::string local = FERROWICK_SOURCE_DIR "/third_party/wireguard-go";
  if (::access(local.c_str(), X_OK) == 0) return local;
  return "wireguard-go";
}

bool Eventually(double seconds, const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ferrowick::testing
