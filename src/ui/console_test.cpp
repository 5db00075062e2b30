/*
 * Drives Console through real descriptors and compares the exact bytes it writes. Output goes to
 * files that are read back, input comes from a pipe filled beforehand, and the echo test uses a
 * pseudo-terminal instead. Calls that end the process run in a child under EXPECT_EXIT; the child
 * writes to the same output files, so the parent can check them afterwards. A fixture test has no
 * console until it calls Open.
 */
#include "ui/console.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "support/test_support.h"

namespace ferrowick::ui {
namespace {

using ferrowick::testing::ReadFile;
using ferrowick::testing::TempDir;

// A console whose streams are files (output) and a pipe holding `input`.
class ConsoleFixture : public ::testing::Test {
 protected:
  // The write end is closed once the input is in, so the console sees exactly `input` and then end
  // of file; left open, a read past the input would block. O_TRUNC lets a test call Open again and
  // start with empty files.
  void Open(const std::string& input = "") {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Nothing reads until this write returns, so the input has to fit in the pipe's buffer.
    ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(p[1]);
    in_ = p[0];
    out_ = ::open(dir_.Join("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    err_ = ::open(dir_.Join("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    console_ = std::make_unique<Console>(in_, out_, err_);
  }
  // Loops call this between cases, and the framework calls it once more at the end. Setting each
  // descriptor to -1 makes a repeated call close nothing, rather than a number that may have been
  // reused.
  void TearDown() override {
    for (int* fd : {&in_, &out_, &err_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  std::string Out() { return ReadFile(dir_.Join("out")); }
  std::string Err() { return ReadFile(dir_.Join("err")); }

  TempDir dir_;
  int in_ = -1, out_ = -1, err_ = -1;
  std::unique_ptr<Console> console_;
};

TEST_F(ConsoleFixture, ProseLines) {
  Open();
  console_->Report(Kind::kStep, "AWS credentials");
  console_->Report(Kind::kDone, "Authenticated as arn:aws:iam::1:user/x");
  console_->Report(Kind::kWarn, "careful");
  console_->Report(Kind::kInfo, "note");
  console_->Result({{"stackName", "s"}});  // nothing in prose
  EXPECT_EQ(Out(),
            "\n\xE2\x96\xB8 AWS credentials\n"
            "  \xE2\x9C\x93 Authenticated as arn:aws:iam::1:user/x\n"
            "  ! careful\n"
            "  note\n");
  EXPECT_EQ(Err(), "");
}

// Text from outside cannot drive the terminal: its controls are written
// escaped, in every kind of line; the message's own line breaks stay.
TEST_F(ConsoleFixture, ProseLinesEscapeWhatWouldDriveTheTerminal) {
  Open();
  console_->Report(Kind::kStep, "Registering evil\x1b[31m red");
  // The second character is U+202E, which reverses the display order of what follows. It is no
  // control code, yet it is escaped too.
  console_->Report(Kind::kDone, "over\rwritten \xe2\x80\xae reversed");
  // Report splits at the line break and escapes each piece separately, so the break survives while
  // the bell becomes \a. The prefix appears on the first line only.
  console_->Report(Kind::kWarn, "first line\n  second line \x07");
  // The literal is split because \x9b followed directly by 2 would be read as one longer hex
  // escape. U+009B is valid UTF-8 and is shown as a code point; \xff is not, and is shown as a
  // byte.
  console_->Report(Kind::kFail, "AccessDenied: \xc2\x9b" "2J \xff");
  EXPECT_EQ(Out(),
            "\n\xE2\x96\xB8 Registering evil\\x1b[31m red\n"
            "  \xE2\x9C\x93 over\\rwritten \\u202e reversed\n"
            "  ! first line\n  second line \\a\n");
  EXPECT_EQ(Err(), "\n\xE2\x9C\x97 AccessDenied: \\u009b2J \\xff\n");
}

TEST_F(ConsoleFixture, EventLines) {
  Open();
  console_->SetEventMode(true);
  console_->Report(Kind::kStep, "AWS credentials");
  console_->Report(Kind::kInfo, "");
  // The line break has to be encoded inside the JSON string, or one event would span two lines.
  console_->Report(Kind::kWarn, "two\nlines <b>");
  console_->Result({{"stackName", "demo"}, {"endpoint", "gw.example.com:51820"}, {"region", ""}});
  // Valid multibyte characters pass through unchanged, while the stray byte \xff becomes the
  // replacement character.
  console_->Report(Kind::kDone, "Installed \xC2\xB7 \xE2\x80\x94 \xff");
  EXPECT_EQ(Out(),
            "{\"kind\":\"step\",\"message\":\"AWS credentials\"}\n"
            "{\"kind\":\"info\",\"message\":\"\"}\n"
            "{\"kind\":\"warn\",\"message\":\"two\\nlines \\u003cb\\u003e\"}\n"
            "{\"data\":{\"endpoint\":\"gw.example.com:51820\",\"region\":\"\",\"stackName\":\"demo\"},\"kind\":\"result\"}\n"
            "{\"kind\":\"done\",\"message\":\"Installed \xC2\xB7 \xE2\x80\x94 \\ufffd\"}\n");
}

TEST_F(ConsoleFixture, FailEndsWithStatusOne) {
  Open();
  // The empty pattern accepts whatever the child prints on its real standard error; the console's
  // own error stream is a file, checked below.
  EXPECT_EXIT(console_->Fail("no credentials"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Err(), "\n\xE2\x9C\x97 no credentials\n");
  EXPECT_EQ(Out(), "");
}

TEST_F(ConsoleFixture, FailInEventModeGoesToStandardOutput) {
  Open();
  console_->SetEventMode(true);
  EXPECT_EXIT(console_->Fail("no credentials"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Out(), "{\"kind\":\"fail\",\"message\":\"no credentials\"}\n");
  EXPECT_EQ(Err(), "");
}

// Ctrl-C while a step waits writes the step's note and ends with status 130;
// once the wait is over, SIGINT ends the process as it always did.
TEST_F(ConsoleFixture, AnInterruptDuringAWaitSaysWhatIsLeft) {
  struct Case {
    bool events;
    std::string out, err;
  };
  const Case cases[] = {
      {false, "", "\n\xE2\x9C\x97 Interrupted: the stack s goes on. Run the same command again to resume.\n"},
      {true, "{\"kind\":\"fail\",\"message\":\"Interrupted: the stack s goes on. Run the same command again to resume.\"}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    Open();
    console_->SetEventMode(c.events);
    // The handler is installed in the child only, so the test process keeps its own SIGINT
    // behaviour. The handler runs before raise returns, so _Exit(0) is reached only if the
    // interrupt failed to end the process, and the status check then fails.
    EXPECT_EXIT(
        {
          console_->CatchInterrupts();
          InterruptNote waiting(*console_, "the stack s goes on");
          ::raise(SIGINT);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(130), "");
    EXPECT_EQ(Out(), c.out);
    EXPECT_EQ(Err(), c.err);
    TearDown();
  }
  Open();
  // The inner scope destroys the note before the signal. The handler then finds none published,
  // restores the default action and raises SIGINT again, so the child dies by the signal instead
  // of exiting with 130.
  EXPECT_EXIT(
      {
        console_->CatchInterrupts();
        { InterruptNote waiting(*console_, "the stack s goes on"); }
        ::raise(SIGINT);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EQ(Err(), "") << "a note outlived its wait";
  // A console not told to catch interrupts keeps no note.
  EXPECT_EXIT(
      {
        InterruptNote waiting(*console_, "the stack s goes on");
        ::raise(SIGINT);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(ConsoleFixture, AnswersTypedAheadAreReadInOrder) {
  // The first read takes all seven lines at once; later questions are served from the console's
  // buffer. The blank second line selects a default that is itself empty, and the blank sixth
  // selects yes.
  Open("  example.com  \n\nYes\nn\nnope\n\nyep\n");
  EXPECT_EQ(console_->Ask("Domain", "default.example"), "example.com");
  EXPECT_EQ(console_->Ask("Region", ""), "");
  EXPECT_TRUE(console_->Confirm("Deploy", false));
  EXPECT_FALSE(console_->Confirm("Deploy", true));
  EXPECT_FALSE(console_->Confirm("Deploy", true));
  EXPECT_TRUE(console_->Confirm("Deploy", true));
  EXPECT_TRUE(console_->Confirm("Deploy", false));
  EXPECT_EQ(Out(),
            "  Domain [default.example]: "
            "  Region []: "
            "  Deploy (y/N): "
            "  Deploy (Y/n): "
            "  Deploy (Y/n): "
            "  Deploy (Y/n): "
            "  Deploy (y/N): ");
}

TEST_F(ConsoleFixture, ConfirmAnswers) {
  struct Case {
    const char* answer;
    bool defaultYes, want;
  };
  // Only the first letter after trimming counts: "sure" and "1" mean no even where the default is
  // yes, while a lone space trims to empty and takes the default.
  const Case cases[] = {{"y", false, true},   {"YES", false, true}, {"yep", false, true}, {"no", true, false},
                        {"sure", true, false}, {"1", true, false},  {" ", true, true},    {"", false, false}};
  for (const Case& c : cases) {
    Open(std::string(c.answer) + "\n");
    EXPECT_EQ(console_->Confirm("Go", c.defaultYes), c.want) << c.answer;
    TearDown();
  }
}

TEST_F(ConsoleFixture, InputWithoutLineBreakIsAReadFailure) {
  // Without a line break the fragment is not accepted as an answer: end of input discards it and
  // reports EOF.
  Open("partial");
  EXPECT_EXIT(console_->Ask("Domain", ""), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Err(), "\n\xE2\x9C\x97 Could not read input: EOF\n");
}

TEST_F(ConsoleFixture, SecretNeedsATerminal) {
  // A pipe has no terminal settings, so the prompt fails before any input is read.
  Open("s3cret\n");
  EXPECT_EXIT(console_->AskSecret("Secret access key"), ::testing::ExitedWithCode(1), "");
  // The newline is written even when the read fails.
  EXPECT_EQ(Out(), "  Secret access key: \n");
  EXPECT_EQ(Err(), "\n\xE2\x9C\x97 Could not read input: inappropriate ioctl for device\n");
}

TEST(AskSecret, EchoIsOffWhileTyping) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios t;
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  t.c_lflag |= ECHO | ICANON;
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);

  // Prompts go to a separate pipe, so whatever shows up on the master side comes from the terminal
  // itself.
  Console console(slave, out[1], STDERR_FILENO);
  std::string answer;
  std::thread reader([&] { answer = console.AskSecret("Secret access key"); });

  // Wait (bounded) until the reader has switched echo off, then type.
  bool echoOff = false;
  for (int i = 0; i < 500000 && !echoOff; ++i) {
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    echoOff = (t.c_lflag & ECHO) == 0;
    if (!echoOff) std::this_thread::yield();
  }
  ASSERT_TRUE(echoOff);
  EXPECT_NE(t.c_lflag & ICANON, 0u);
  // The terminal echoes at the moment input arrives, so typing before echo is off would put the
  // text on the master side.
  const std::string typed = "  wJalrXUtnFEMI/K7MDENG  \n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // Joining makes `answer` readable here and guarantees that the terminal settings have been put
  // back before they are checked.
  reader.join();

  EXPECT_EQ(answer, "wJalrXUtnFEMI/K7MDENG");
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo must be restored";

  // Nothing was echoed back to the terminal.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[256];
  // With nothing echoed a blocking read would hang; non-blocking, it returns -1 and `echoed` stays
  // empty.
  ssize_t n = ::read(master, buf, sizeof buf);
  std::string echoed = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  EXPECT_EQ(echoed.find("wJalr"), std::string::npos) << echoed;

  ::close(out[1]);
  std::string prompt;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) prompt.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(prompt, "  Secret access key: \n");
  for (int fd : {master, slave, out[0]}) ::close(fd);
}

}  // namespace
}  // namespace ferrowick::ui
