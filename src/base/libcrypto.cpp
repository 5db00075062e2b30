#include "base/libcrypto.h"

#include "base/format.h"
#include "base/library.h"

#ifndef FERROWICK_LIBCRYPTO
#define FERROWICK_LIBCRYPTO ""
#endif

namespace ferrowick::base {

const Result<LibCrypto>& Crypto() {
  static const Result<LibCrypto> loaded = []() -> Result<LibCrypto> {
    // The library the program was built against first, then the name the
    // system's loader knows it by.
#ifdef __APPLE__
    auto lib = OpenLibrary({FERROWICK_LIBCRYPTO, "libcrypto.3.dylib", "/opt/homebrew/opt/openssl@3/lib/libcrypto.3.dylib",
                            "/usr/local/opt/openssl@3/lib/libcrypto.3.dylib"});
#else
    auto lib = OpenLibrary({FERROWICK_LIBCRYPTO, "libcrypto.so.3"});
#endif
    if (!lib) return Err(Errorf("libcrypto could not be loaded: %w", lib.error()));
    LibCrypto c;
    if (!FindSymbol(*lib, "EVP_Digest", c.Digest) || !FindSymbol(*lib, "EVP_sha256", c.Sha256) ||
        !FindSymbol(*lib, "EVP_sha1", c.Sha1) || !FindSymbol(*lib, "HMAC", c.Hmac) ||
        !FindSymbol(*lib, "EVP_PKEY_new_raw_private_key", c.NewRawPrivateKey) ||
        !FindSymbol(*lib, "EVP_PKEY_get_raw_public_key", c.GetRawPublicKey) ||
        !FindSymbol(*lib, "EVP_PKEY_free", c.KeyFree) || !FindSymbol(*lib, "ERR_get_error", c.GetError) ||
        !FindSymbol(*lib, "ERR_error_string_n", c.ErrorString))
      return Err(Errorf("libcrypto could not be loaded: %w", LibraryError()));
    return c;
  }();
  return loaded;
}

}  // namespace ferrowick::base
