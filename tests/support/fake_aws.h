// The fake AWS for the suites that need one: tools/cloud/fake-aws started once per
// test process (lazily), plus a throw-away HOME with AWS config files, and
// small stand-in servers for what the fake AWS lacks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ferrowick::testing {

class FakeAws {
 public:
  // The shared server of this process; fails the test when moto is missing.
  static FakeAws& Shared();
  // A server of its own with extra moto settings ("INITIAL_NO_AUTH_ACTION_COUNT=3").
  explicit FakeAws(const std::vector<std::string>& env = {});
  ~FakeAws();
  const std::string& Url() const { return url_; }
  bool Ok() const { return !url_.empty(); }
  const std::string& Problem() const { return problem_; }

 private:
  TempDir dir_;
  int owner_;
  std::string url_, problem_;
};

// A process started in the background that prints a port first (stub_server.py).
class StubServer {
 public:
  explicit StubServer(const std::vector<std::string>& args);
  ~StubServer();
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace ferrowick::testing
