#include "aws/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/codec.h"

namespace ferrowick::aws {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string Sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string Sha256Hex(std::string_view data) { return base::HexEncode(Sha256(data)); }
std::string Sha1Hex(std::string_view data) { return base::HexEncode(digest(EVP_sha1(), data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace ferrowick::aws
