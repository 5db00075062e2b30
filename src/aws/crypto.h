// The digests request signing needs, through OpenSSL's libcrypto.
#pragma once

#include <string>
#include <string_view>

namespace ferrowick::aws {

// Raw 32-byte digests and their lower-case hexadecimal forms.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Sha1Hex(std::string_view data);

}  // namespace ferrowick::aws
