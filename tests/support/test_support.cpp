#include "support/test_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ferrowick::testing {

TempDir::TempDir() : owner_(::getpid()) {
  const char* t = std::getenv("TMPDIR");
  std::string pattern = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/ferrowick-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::TempDir(const std::string& parent) : owner_(::getpid()) {
  std::string pattern = parent + "/ferrowick-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

std::string BuildDir() { return std::filesystem::path(FerrowickBinary()).parent_path().string(); }

TempDir::~TempDir() {
  if (::getpid() != owner_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                   const std::vector<std::string>& env) {
  TempDir dir;
  std::string in = dir.Join("in"), out = dir.Join("out"), err = dir.Join("err");
  WriteFile(in, input);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    std::erase_if(envStrings, [&](const std::string& s) { return s.starts_with(name + "="); });
    envStrings.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  ProgramRun o;
  pid_t pid;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("cannot start " + program);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadFile(out);
  o.err = ReadFile(err);
  return o;
}

std::string FerrowickBinary() { return FERROWICK_BINARY; }

bool IsRoot() { return ::geteuid() == 0; }

}  // namespace ferrowick::testing

namespace ferrowick::testing {

void InstallFakeTool(const std::string& root, const std::string& path, const std::string& body) {
  std::filesystem::path full = root + path;
  std::filesystem::create_directories(full.parent_path());
  WriteFile(full.string(),
            "#!/bin/sh\n"
            "printf '%s\\n' \"" + full.filename().string() + "\" \"$@\" >> '" + root + "/log'\n" + body + "\n",
            0755);
}

std::vector<std::string> FakeToolLog(const std::string& root) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(root + "/log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace ferrowick::testing
