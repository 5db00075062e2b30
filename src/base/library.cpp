#include "base/library.h"

#include <string>

namespace ferrowick::base {

Result<void*> OpenLibrary(std::initializer_list<const char*> names) {
  std::string why;
  for (const char* name : names) {
    if (name == nullptr || *name == '\0') continue;
    if (void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return lib;
    if (why.empty()) why = ::dlerror();
  }
  return Err(Error(why.empty() ? std::string("no library to load") : why));
}

Error LibraryError() {
  const char* why = ::dlerror();
  return Error(why != nullptr ? why : "a symbol was not found");
}

}  // namespace ferrowick::base
