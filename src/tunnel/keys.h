// WireGuard keys: 32 bytes, written as standard base64 with padding (44
// characters). The private key is an X25519 scalar; the public key its
// product with the base point.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrowick::tunnel {

// A new private key from the system's random source, clamped for X25519.
base::Result<std::string> GenerateKey();

// The public half of a private key. Fails with "a WireGuard key is base64: ..."
// or "a WireGuard key is 32 bytes, this one is N".
base::Result<std::string> PublicKey(std::string_view privateKey);

// A key as 64 lower-case hexadecimal digits, the engine's form. The base64
// decoder's error is returned as it is.
base::Result<std::string> hexKey(std::string_view key);

}  // namespace ferrowick::tunnel
