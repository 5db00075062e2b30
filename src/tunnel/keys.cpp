#include "tunnel/keys.h"

#include <cerrno>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>  // getentropy on macOS
#include <unistd.h>      // getentropy on Linux

#include "base/codec.h"
#include "base/format.h"
#include "base/text.h"

namespace ferrowick::tunnel {
namespace {

constexpr std::size_t kKeyLen = 32;

base::Result<std::string> decode32(std::string_view key, bool wrapDecodeError) {
  auto raw = base::Base64Decode(base::TrimSpace(key));
  if (!raw) {
    if (wrapDecodeError) return base::Err(base::Errorf("a WireGuard key is base64: %w", raw.error()));
    return base::Err(raw.error());
  }
  if (raw->size() != kKeyLen) return base::Err(base::Errorf("a WireGuard key is 32 bytes, this one is %d", raw->size()));
  return raw;
}

std::string opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + (code != 0 ? std::string(": ") + buf : "");
}

}  // namespace

base::Result<std::string> GenerateKey() {
  unsigned char key[kKeyLen];
  // getentropy fills at most 256 bytes a call, all of them or none.
  static_assert(kKeyLen <= 256);
  if (::getentropy(key, kKeyLen) != 0) return base::Err(base::Error("getentropy: " + base::ErrnoText(errno)));
  key[0] &= 248;
  key[31] = static_cast<unsigned char>((key[31] & 127) | 64);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(key), kKeyLen));
}

base::Result<std::string> PublicKey(std::string_view privateKey) {
  auto raw = decode32(privateKey, true);
  if (!raw) return base::Err(raw.error());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                   raw->size()),
      EVP_PKEY_free);
  if (!pkey) return base::Err(base::Error(opensslError("X25519")));
  unsigned char pub[kKeyLen];
  std::size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &len) != 1 || len != kKeyLen)
    return base::Err(base::Error(opensslError("X25519")));
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(pub), len));
}

base::Result<std::string> hexKey(std::string_view key) {
  auto raw = decode32(key, false);
  if (!raw) return base::Err(raw.error());
  return base::HexEncode(*raw);
}

}  // namespace ferrowick::tunnel
