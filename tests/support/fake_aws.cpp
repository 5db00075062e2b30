#include "support/fake_aws.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ferrowick::testing {

FakeAws& FakeAws::Shared() {
  static FakeAws shared;
  return shared;
}

FakeAws::FakeAws(const std::vector<std::string>& env) : owner_(::getpid()) {
  // The server belongs to this process: should it end without stopping the
  // server (a crash, a time limit's kill), the server stops by itself.
  std::vector<std::string> args = {"env", "FAKE_AWS_OWNER=" + std::to_string(owner_)};
  args.insert(args.end(), env.begin(), env.end());
  args.insert(args.end(), {FERROWICK_SOURCE_DIR "/tools/cloud/fake-aws", "start", dir_.Path()});
  auto o = RunProgram("/usr/bin/env", std::vector<std::string>(args.begin() + 1, args.end()));
  if (o.status != 0) {
    problem_ = "the fake AWS would not start: " + o.err;
    return;
  }
  url_ = o.out.substr(0, o.out.find('\n'));
}

FakeAws::~FakeAws() {
  // A child forked by a death test leaves the server to its parent.
  if (!url_.empty() && ::getpid() == owner_) RunProgram(FERROWICK_SOURCE_DIR "/tools/cloud/fake-aws", {"stop", dir_.Path()});
}

StubServer::StubServer(const std::vector<std::string>& args) {
  int p[2];
  if (::pipe(p) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  posix_spawn_file_actions_addclose(&actions, p[0]);
  std::vector<std::string> all = {"python3", FERROWICK_SOURCE_DIR "/tests/support/stub_server.py"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(p[1]);
  std::string line;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(p[0]);
  port_ = line.empty() ? 0 : std::stoi(line);
}

StubServer::~StubServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace ferrowick::testing
