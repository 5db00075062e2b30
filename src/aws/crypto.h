// The digests request signing needs, through OpenSSL's libcrypto (opened on
// first use).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrowick::aws {

// Whether the library loads; callers ask before the first digest so a
// machine without it gets an error rather than a stopped program.
base::Outcome CryptoReady();

// Raw 32-byte digests and their lower-case hexadecimal forms.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Sha1Hex(std::string_view data);

}  // namespace ferrowick::aws
