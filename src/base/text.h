// Small text helpers over UTF-8 byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowick::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid sequence
  std::size_t size;  // bytes consumed; 1 for an invalid sequence, 0 only at the end
};

// Decodes the UTF-8 sequence at s[i]. Overlong forms, surrogates and values
// beyond U+10FFFF are invalid and consume one byte.
DecodedRune DecodeRune(std::string_view s, std::size_t i);
void AppendRune(std::string& out, char32_t r);
std::size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);
// Unicode white space (ASCII blanks, U+0085, U+00A0, the Z spaces, U+2028/9).
bool IsSpace(char32_t r);

// Text that came from elsewhere (a peer list other machines write, a stored
// file), made safe to print in prose: every character that is not printable
// (C0 controls, DEL, the C1 controls U+0080-U+009F, other non-printing and
// non-ASCII space characters) is written as Go's %q writes it between its
// quotes -- \n, \t, \x1b, \u0085, \u202e -- and each byte of invalid UTF-8
// as \xNN. Everything else, quotes and backslashes included, stays as it is.
std::string EscapeUnprintable(std::string_view s);

// A bounded part of `s` for an error message: `s` itself when it has at most
// maxBytes bytes, otherwise its beginning, cut at a character boundary within
// maxBytes bytes, followed by "…".
std::string Excerpt(std::string_view s, std::size_t maxBytes = 64);

// White space removed at both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
// A decimal integer with an optional sign and nothing around it, within 64 bits.
std::optional<std::int64_t> Atoi(std::string_view s);
// Splits at runs of white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace ferrowick::base
