// Standard base64 (with "=" padding) and hexadecimal, with the decoders'
// usual error texts ("illegal base64 data at input byte 4",
// "encoding/hex: invalid byte: U+0067 'g'").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrowick::base {

std::string Base64Encode(std::string_view bytes);
// Strict about padding; line breaks inside the text are skipped.
Result<std::string> Base64Decode(std::string_view text);

// Lower-case digits, high nibble first.
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

}  // namespace ferrowick::base
