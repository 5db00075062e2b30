// The one way this program starts another: posix_spawn with chosen standard
// descriptors, signals at their defaults in the child, and the whole outcome
// (did it start, how it ended, what it wrote, whether reading failed) handed
// back for the caller to word. It lives at the bottom so the AWS client's
// credential_process and the system layer share it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"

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
  // failing reader). A reader of its own leaves SilenceLimit unwatched.
  std::function<int(int fd, std::string& out)> Reader;

  // The program, and whatever it starts, run in a process group of their own
  // that goes with this process: SIGTERM, SIGINT, SIGHUP or SIGQUIT arriving
  // while it runs ends the group first, and then reaches this process as it
  // would have without the program (the default action ends it). Standard
  // input should not be the terminal: a group in the background that reads
  // it is stopped by the terminal.
  bool OwnGroup = false;
  // How long the program may go without writing a byte of captured output
  // (from its start, or from the last byte) before it is ended, with its
  // group when it has one; zero waits as long as it takes.
  Duration SilenceLimit{};
  // How long an ended program has between SIGTERM and SIGKILL.
  Duration StopGrace = std::chrono::seconds(2);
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
  // Set when the program was ended for staying silent past SilenceLimit.
  bool Silent = false;
  // The signal that stopped this process while the program ran (its own
  // handler has run by the time Spawn returns); 0 when none came.
  int Interrupted = 0;

  bool Started() const { return StartError == 0; }
  // Started, exited 0, and every byte of its output read.
  bool Succeeded() const { return Started() && Exited && ExitStatus == 0 && ReadError == 0 && !Silent && Interrupted == 0; }
};

// Appends everything `fd` yields until end of file, retrying interrupted
// reads; 0 at the end, else the errno of the read that failed.
int ReadAll(int fd, std::string& out);

// Runs the request to the end of the program and returns how it went.
SpawnResult Spawn(const SpawnRequest& request);

}  // namespace ferrowick::base
