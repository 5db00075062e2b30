#include "aws/crypto.h"

#include <cstdio>
#include <cstdlib>

#include "base/codec.h"
#include "base/libcrypto.h"

namespace ferrowick::aws {
namespace {

// Callers that can word a failure ask CryptoReady first; reaching a digest
// without the library is a fault of the program, not of the machine.
const base::LibCrypto& lib() {
  const auto& c = base::Crypto();
  if (!c) {
    std::fprintf(stderr, "ferrowick: %s\n", c.error().Text().c_str());
    std::abort();
  }
  return *c;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  lib().Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

base::Outcome CryptoReady() {
  const auto& c = base::Crypto();
  if (!c) return base::Err(c.error());
  return {};
}

std::string Sha256(std::string_view data) { return digest(lib().Sha256(), data); }
std::string Sha256Hex(std::string_view data) { return base::HexEncode(Sha256(data)); }
std::string Sha1Hex(std::string_view data) { return base::HexEncode(digest(lib().Sha1(), data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  lib().Hmac(lib().Sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace ferrowick::aws
