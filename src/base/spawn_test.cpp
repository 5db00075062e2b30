#include "base/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "base/unique_fd.h"

namespace ferrowick::base {
namespace {

SpawnRequest shell(const std::string& script) { return SpawnRequest{.Argv = {"sh", "-c", script}}; }

TEST(Spawn, HowTheProgramEnded) {
  struct Case {
    const char* name;
    SpawnRequest request;
    int startError;
    bool exited;
    int status;
    int signal;
    std::string output;
  };
  const Case cases[] = {
      {"success", shell("echo out; echo err >&2"), 0, true, 0, 0, "out\nerr\n"},
      {"exit status", shell("echo partial; exit 3"), 0, true, 3, 0, "partial\n"},
      {"signalled", shell("kill -TERM $$"), 0, false, -1, SIGTERM, ""},
      {"missing path", SpawnRequest{.Argv = {"/no/such/program"}}, ENOENT, false, -1, 0, ""},
      {"missing in PATH", SpawnRequest{.Argv = {"no-such-program-anywhere"}}, ENOENT, false, -1, 0, ""},
      {"no program", SpawnRequest{}, EINVAL, false, -1, 0, ""},
  };
  for (const Case& c : cases) {
    SpawnResult r = Spawn(c.request);
    EXPECT_EQ(r.StartError, c.startError) << c.name;
    EXPECT_EQ(r.Exited, c.exited) << c.name;
    EXPECT_EQ(r.ExitStatus, c.status) << c.name;
    EXPECT_EQ(r.Signal, c.signal) << c.name;
    EXPECT_EQ(r.Output, c.output) << c.name;
    EXPECT_EQ(r.ReadError, 0) << c.name;
    EXPECT_EQ(r.Succeeded(), c.startError == 0 && c.exited && c.status == 0) << c.name;
  }
}

TEST(Spawn, StandardDescriptorsAndEnvironment) {
  // Standard input: the null device unless text is given.
  EXPECT_EQ(Spawn(shell("cat")).Output, "");
  SpawnRequest withInput = shell("cat; echo done");
  withInput.Stdin = SpawnRequest::In::kText;
  withInput.Input = "secret line\n";
  EXPECT_EQ(Spawn(withInput).Output, "secret line\ndone\n");

  // Only standard output is captured when asked; error goes to the caller's.
  SpawnRequest stdoutOnly = shell("echo out; echo err >&2");
  stdoutOnly.Stdout = SpawnRequest::Out::kCaptureStdout;
  EXPECT_EQ(Spawn(stdoutOnly).Output, "out\n");

  // Entries replace inherited variables of the same name and add new ones.
  ::setenv("SPAWN_TEST_OLD", "inherited", 1);
  ::setenv("SPAWN_TEST_KEPT", "kept", 1);
  SpawnRequest env = shell("echo \"$SPAWN_TEST_OLD $SPAWN_TEST_NEW $SPAWN_TEST_KEPT\"");
  env.Env = {"SPAWN_TEST_OLD=replaced", "SPAWN_TEST_NEW=added"};
  EXPECT_EQ(Spawn(env).Output, "replaced added kept\n");
  ::unsetenv("SPAWN_TEST_OLD");
  ::unsetenv("SPAWN_TEST_KEPT");
}

TEST(Spawn, InputTooLargeForThePipeFailsInsteadOfHanging) {
  SpawnRequest r = shell("exit 0");
  r.Stdin = SpawnRequest::In::kText;
  r.Input = std::string(8 << 20, 'x');
  EXPECT_EQ(Spawn(r).StartError, EMSGSIZE);
}

TEST(Spawn, OutputOntoADescriptorIsNotWaitedFor) {
  // The engine's case: the program leaves a process behind that keeps the
  // output open; the spawn returns when the program itself exits.
  char path[] = "/tmp/spawn-test-XXXXXX";
  UniqueFd file(::mkstemp(path));
  ASSERT_TRUE(file.Valid());
  SpawnRequest r = shell("echo started; sleep 30 & exit 0");
  r.Stdout = SpawnRequest::Out::kToFd;
  r.OutputFd = file.Get();
  SpawnResult result = Spawn(r);
  EXPECT_TRUE(result.Succeeded());
  std::string written;
  UniqueFd back(::open(path, O_RDONLY));
  EXPECT_EQ(ReadAll(back.Get(), written), 0);
  EXPECT_EQ(written, "started\n");
  ::unlink(path);
}

TEST(Spawn, AFailedReadIsReportedAndTheChildIsStillReaped) {
  // The child writes far more than a pipe holds; the reader gives up after
  // its first chunk. The spawn must neither hang nor report success.
  SpawnRequest r = shell("head -c 4000000 /dev/zero; exit 0");
  r.Reader = [](int fd, std::string& out) {
    char buf[100];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return EIO;
  };
  SpawnResult result = Spawn(r);
  EXPECT_TRUE(result.Started());
  EXPECT_EQ(result.ReadError, EIO);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.Output.size(), 100u);

  // ReadAll itself reports what the system says.
  int devnull = ::open("/dev/null", O_WRONLY);
  std::string ignored;
  EXPECT_EQ(ReadAll(devnull, ignored), EBADF);
  ::close(devnull);
}

TEST(UniqueFd, OneOwnerClosesOnce) {
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_FALSE(b.Valid());
    EXPECT_EQ(c.Get(), raw);
    EXPECT_TRUE(c.Close("/dev/null").has_value());
    EXPECT_FALSE(c.Valid());
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed by Close";
  }
  // Going out of scope closes what is still held.
  raw = ::open("/dev/null", O_RDONLY);
  { UniqueFd d(raw); }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

  Pipe p;
  ASSERT_EQ(MakePipe(p), 0);
  EXPECT_TRUE(::fcntl(p.Read.Get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(p.Write.Get(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace ferrowick::base
