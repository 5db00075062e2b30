// Shared libraries opened when first needed rather than at every start: a
// command that makes no AWS request and handles no key never maps them, which
// keeps start-up short and the long-running supervisor small.
#pragma once

#include <dlfcn.h>

#include <initializer_list>

#include "base/error.h"

namespace ferrowick::base {

// Opens the first of `names` that loads (a name with a slash is a path, one
// without is searched for as the system searches). The library stays loaded
// for the life of the process. The error is the system's reason for the
// first name.
Result<void*> OpenLibrary(std::initializer_list<const char*> names);

// Looks `name` up in `lib` and stores it in `out` with the type `out` has.
template <class F>
bool FindSymbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// The system's reason for the last failed lookup.
Error LibraryError();

}  // namespace ferrowick::base
