// OpenSSL's libcrypto, opened on first use: request signing and the tunnel's
// key derivation need it, while the supervisor's passes and most commands
// never do, and mapping it at every start costs more resident memory than
// all the supervisor's own data.
#pragma once

#include <openssl/err.h>  // types only: the functions are looked up at run time
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/error.h"

namespace ferrowick::base {

// The libcrypto functions this program calls.
struct LibCrypto {
  decltype(&EVP_Digest) Digest;
  decltype(&EVP_sha256) Sha256;
  decltype(&EVP_sha1) Sha1;
  decltype(&HMAC) Hmac;
  decltype(&EVP_PKEY_new_raw_private_key) NewRawPrivateKey;
  decltype(&EVP_PKEY_get_raw_public_key) GetRawPublicKey;
  decltype(&EVP_PKEY_free) KeyFree;
  decltype(&ERR_get_error) GetError;
  decltype(&ERR_error_string_n) ErrorString;
};

// Loads the library once for the process; the error says why it could not be
// loaded ("libcrypto could not be loaded: …").
const Result<LibCrypto>& Crypto();

}  // namespace ferrowick::base
