// A console for tests: its output and error streams are files, its input a
// pipe holding what the test typed ahead. A death test's child writes at the
// same file offsets, so what it wrote before exiting can be read afterwards.
#pragma once

#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "support/test_support.h"
#include "ui/console.h"

namespace ferrowick::testing {

class ConsoleCapture {
 public:
  explicit ConsoleCapture(const std::string& input = "") {
    int p[2];
    if (::pipe(p) == 0) {
      if (!input.empty() && ::write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) ::close(p[0]);
      ::close(p[1]);
      in_ = p[0];
    }
    out_ = ::open(dir_.Join("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    err_ = ::open(dir_.Join("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    console_ = std::make_unique<ui::Console>(in_, out_, err_);
  }
  // Reads from `in` (a terminal, say) instead of the typed-ahead pipe.
  ConsoleCapture(int in, bool) : ConsoleCapture() {
    console_ = std::make_unique<ui::Console>(in, out_, err_);
  }
  ~ConsoleCapture() {
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  ui::Console* Console() { return console_.get(); }
  std::string Out() const { return ReadFile(dir_.Join("out")); }
  std::string Err() const { return ReadFile(dir_.Join("err")); }
  // Empties both streams.
  void Reset() {
    for (int fd : {out_, err_}) {
      if (::ftruncate(fd, 0) == 0) ::lseek(fd, 0, SEEK_SET);
    }
  }

 private:
  TempDir dir_;
  int in_ = -1, out_ = -1, err_ = -1;
  std::unique_ptr<ui::Console> console_;
};

// The console's prose prefixes.
inline const std::string kStepMark = "\n\xE2\x96\xB8 ";
inline const std::string kDoneMark = "  \xE2\x9C\x93 ";
inline const std::string kWarnMark = "  ! ";
inline const std::string kFailMark = "\n\xE2\x9C\x97 ";

}  // namespace ferrowick::testing
