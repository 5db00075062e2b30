// Helpers shared by the unit tests: temporary directories, files, and running
// the built program.
#pragma once

#include <string>
#include <vector>

namespace ferrowick::testing {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away in the process that made it (a child
// forked by a death test leaves it to its parent).
class TempDir {
 public:
  TempDir();
  // Under `parent` instead (mode 0755 there): a directory only root can
  // change, when `parent` and those above it are root's.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  int owner_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);

struct ProgramRun {
  int status = -1;  // exit status, or -1 for a signal
  std::string out, err;
};

// Runs `program` with `args`, `input` on standard input, and the environment
// of the test plus `env` ("NAME=value"); collects both streams separately.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                   const std::vector<std::string>& env = {});

// The built ferrowick.
std::string FerrowickBinary();

// Whether the tests run as root; root-only tests skip with a reason otherwise.
bool IsRoot();

// The directory of the built program: in a checkout root owns all the way up
// when tests run as root, unlike the temporary directory (/tmp is
// everyone's), so tests of what root trusts make their files under it.
std::string BuildDir();

}  // namespace ferrowick::testing

namespace ferrowick::testing {

// Puts an executable shell script at root + path (parents created). A
// recording fake writes each argument on its own line to root + "/log" and
// then runs `body`, so tests check the exact argument vector.
void InstallFakeTool(const std::string& root, const std::string& path, const std::string& body);
// The lines a recording fake wrote, in order.
std::vector<std::string> FakeToolLog(const std::string& root);

}  // namespace ferrowick::testing
