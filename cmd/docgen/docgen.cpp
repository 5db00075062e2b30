// What the build needs to know about the program that is not code, from the
// program's own tables:
//
//   ferrowick-docgen layout       the installed paths the program expects,
//                                 one "what=path" a line, for the install tests
#include <iostream>
#include <string>
#include <vector>

#include "platform/layout.h"
#include "platform/platform.h"

namespace ferrowick::cmd {
namespace {

std::string Layout() {
  const platform::Platform& p = platform::Current();
  std::string o;
  o += std::string("program=") + platform::layout::kProgram + "\n";
  o += std::string("engine=") + platform::layout::kEngine + "\n";
  o += "helper=" + p.HelperPath() + "\n";
  o += "app=" + p.AppInstallPath() + "\n";
  return o;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "layout") {
    std::cout << Layout();
    return std::cout.flush() ? 0 : 1;
  }
  std::cerr << "usage: ferrowick-docgen layout\n";
  return 2;
}

}  // namespace
}  // namespace ferrowick::cmd

int main(int argc, char** argv) { return ferrowick::cmd::Main(argc, argv); }
