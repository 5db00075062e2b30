// The console every command reports through. Prose mode writes short prefixed
// lines for a person; event mode (the --json flag) writes one compact JSON
// object per line on standard output for the setup window. Each line is one
// write straight to the descriptor, so readers see it at once and lines from
// one process never interleave. The same layer asks the installer's questions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/format.h"

namespace ferrowick::ui {

enum class Kind { kStep, kDone, kWarn, kInfo, kFail };

class Console {
 public:
  Console(int in, int out, int err) : in_(in), out_(out), err_(err) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Event mode is set once by the command that owns --json, before any output.
  void SetEventMode(bool on) { event_ = on; }
  bool EventMode() const { return event_; }

  void Report(Kind kind, std::string_view message);
  // Writes the failure and ends the process with status 1 at once; nothing
  // registered to run on return (temporary files, open responses) runs.
  [[noreturn]] void Fail(std::string_view message);
  // Ctrl-C while a step waits. Once CatchInterrupts has been called (by a
  // command that waits on AWS; it installs a SIGINT handler for the whole
  // process), a waiting step says what an interruption would leave with
  // SetInterruptNote, and clears it with an empty note when the wait is over.
  // An interrupt during a note writes its one line (InterruptLine) and ends
  // the process with status 130; without a note SIGINT ends it as before.
  // A console that was not told to catch interrupts ignores notes.
  void CatchInterrupts();
  void SetInterruptNote(std::string_view left);
  // The line an interruption writes: in prose, "Interrupted: LEFT. Run the
  // same command again to resume."; in event mode the same as a fail event.
  std::string InterruptLine(std::string_view left) const;

  // The result event, {"data":{...},"kind":"result"} with sorted keys; nothing in prose mode.
  void Result(const std::map<std::string, std::string>& data);

  // "  PROMPT [DEFAULT]: ", one line read, trimmed; the default when empty.
  std::string Ask(std::string_view prompt, std::string_view def);
  // "  PROMPT (Y/n): " or "(y/N)"; an empty answer is the default, otherwise
  // yes exactly when the answer starts with "y" (any case).
  bool Confirm(std::string_view prompt, bool defaultYes);
  // "  PROMPT: ", one line read from the terminal with echo off (not through the
  // shared reader), then always a newline; the answer trimmed.
  std::string AskSecret(std::string_view prompt);

 private:
  base::Result<std::string> readLine();
  base::Result<std::string> readSecretLine();
  [[noreturn]] void failRead(const base::Error& e);

  int in_, out_, err_;
  bool event_ = false;
  bool catching_ = false;
  // The shared reader over standard input: answers typed ahead are kept here.
  std::string buffered_;
  bool inputEnded_ = false;
};

// A waiting step's interruption note, for as long as the step waits.
class InterruptNote {
 public:
  InterruptNote(Console& c, std::string_view left) : c_(c) { c_.SetInterruptNote(left); }
  ~InterruptNote() { c_.SetInterruptNote(""); }
  InterruptNote(const InterruptNote&) = delete;
  InterruptNote& operator=(const InterruptNote&) = delete;

 private:
  Console& c_;
};

// The process's console over descriptors 0, 1 and 2.
Console& Default();

inline void SetEventMode(bool on) { Default().SetEventMode(on); }
inline bool EventMode() { return Default().EventMode(); }

template <class... A>
void Step(std::string_view format, const A&... args) { Default().Report(Kind::kStep, base::Sprintf(format, args...)); }
template <class... A>
void Done(std::string_view format, const A&... args) { Default().Report(Kind::kDone, base::Sprintf(format, args...)); }
template <class... A>
void Warn(std::string_view format, const A&... args) { Default().Report(Kind::kWarn, base::Sprintf(format, args...)); }
template <class... A>
void Info(std::string_view format, const A&... args) { Default().Report(Kind::kInfo, base::Sprintf(format, args...)); }
template <class... A>
[[noreturn]] void Fail(std::string_view format, const A&... args) { Default().Fail(base::Sprintf(format, args...)); }

inline void Result(const std::map<std::string, std::string>& data) { Default().Result(data); }
inline std::string Ask(std::string_view prompt, std::string_view def) { return Default().Ask(prompt, def); }
inline bool Confirm(std::string_view prompt, bool defaultYes) { return Default().Confirm(prompt, defaultYes); }
inline std::string AskSecret(std::string_view prompt) { return Default().AskSecret(prompt); }

}  // namespace ferrowick::ui
