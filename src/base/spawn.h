// The one way this program starts another: posix_spawn with chosen standard
// descriptors, signals at their defaults in the child, and the whole outcome
// (did it start, how it ended, what it wrote, whether reading failed) handed
// back for the caller to word. It lives at the bottom so the AWS client's
// credential_process and the system layer share it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ferrowick::base {

struct SpawnRequest {
  // The program and its arguments, each reaching it as one word. A program
  // name without a slash is looked up in PATH.
  std::vector<std::string> Argv;
  // "NAME=value" entries set over the inherited environment.
  std::vector<std::string> Env;

  enum class In {
    kNull,     // the null device
    kText,     // `Input`, which must fit in a pipe (a few lines)
    kInherit,  // the caller's own
  };
  In Stdin = In::kNull;
  std::string Input;

  enum class Out {
    kCapture,        // standard output and error together, into `Output`
    kCaptureStdout,  // standard output into `Output`, error the caller's own
    kToFd,           // both onto `OutputFd`; nothing is read back
    kInherit,        // the caller's own
  };
  Out Stdout = Out::kCapture;
  int OutputFd = -1;

  // Reads the captured output to its end (ReadAll unless a test stands in a
  // failing reader).
  std::function<int(int fd, std::string& out)> Reader;
};

struct SpawnResult {
  // Non-zero when the program never ran (posix_spawn's error: ENOENT for a
  // missing program), or the descriptors for it could not be made.
  int StartError = 0;
  // Set when the program ran: its exit status, or the signal that ended it.
  bool Exited = false;
  int ExitStatus = -1;
  int Signal = 0;
  // What was captured, untrimmed; and the errno of a failed read, after
  // which the rest of the output is lost (the child is still waited for).
  std::string Output;
  int ReadError = 0;

  bool Started() const { return StartError == 0; }
  // Started, exited 0, and every byte of its output read.
  bool Succeeded() const { return Started() && Exited && ExitStatus == 0 && ReadError == 0; }
};

// Appends everything `fd` yields until end of file, retrying interrupted
// reads; 0 at the end, else the errno of the read that failed.
int ReadAll(int fd, std::string& out);

// Runs the request to the end of the program and returns how it went.
SpawnResult Spawn(const SpawnRequest& request);

}  // namespace ferrowick::base
