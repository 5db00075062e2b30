// Raw descriptor writes: each call hands the whole text to the system,
// retrying after interruptions and short writes; errors are ignored, as a
// console that has gone away must not stop the program.
#pragma once

#include <string_view>

namespace ferrowick::base {

void WriteAll(int fd, std::string_view text);

}  // namespace ferrowick::base
