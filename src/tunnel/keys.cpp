#include "tunnel/keys.h"

#include <cerrno>
#include <memory>
#include <sys/random.h>  // getentropy on macOS
#include <unistd.h>      // getentropy on Linux

#include "base/codec.h"
#include "base/format.h"
#include "base/libcrypto.h"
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

std::string opensslError(const base::LibCrypto& c, const char* what) {
  unsigned long code = c.GetError();
  char buf[256] = {};
  if (code != 0) c.ErrorString(code, buf, sizeof buf);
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
  const auto& lib = base::Crypto();
  if (!lib) return base::Err(base::Errorf("X25519: %w", lib.error()));
  const base::LibCrypto& c = *lib;
  std::unique_ptr<EVP_PKEY, decltype(c.KeyFree)> pkey(
      c.NewRawPrivateKey(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), raw->size()),
      c.KeyFree);
  if (!pkey) return base::Err(base::Error(opensslError(c, "X25519")));
  unsigned char pub[kKeyLen];
  std::size_t len = sizeof pub;
  if (c.GetRawPublicKey(pkey.get(), pub, &len) != 1 || len != kKeyLen)
    return base::Err(base::Error(opensslError(c, "X25519")));
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(pub), len));
}

base::Result<std::string> hexKey(std::string_view key) {
  auto raw = decode32(key, false);
  if (!raw) return base::Err(raw.error());
  return base::HexEncode(*raw);
}

}  // namespace ferrowick::tunnel
