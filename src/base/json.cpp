#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace ferrowick::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.size == 1 && d.rune == kReplacementChar) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

// Floats as JavaScript prints them: plain decimals, and exponent form only
// for very small or very large magnitudes.
void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    // "1e-07" reads better as "1e-7".
    std::size_t e = text.find('e');
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
    out += text;
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

template <class J>
void encode(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level * indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      appendFloat(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(depth + 1);
        encode(out, e, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(depth + 1);
        appendString(out, it.key());
        out.push_back(':');
        if (indent > 0) out.push_back(' ');
        encode(out, it.value(), indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

template <class J>
std::string encodeWith(const J& v, int indent) {
  std::string out;
  encode(out, v, indent, 0);
  return out;
}

}  // namespace

std::string EncodeCompact(const Json& value) { return encodeWith(value, 0); }
std::string EncodeCompact(const SortedJson& value) { return encodeWith(value, 0); }
std::string EncodeIndented(const Json& value) { return encodeWith(value, 2); }
std::string EncodeIndented(const SortedJson& value) { return encodeWith(value, 2); }

std::string EncodeString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

namespace {

// The library quotes the token it stopped at ("last read: '…'", "number
// overflow parsing '…'"), and a token runs to the end of the text: an
// unterminated string in a large file would become an error line as long
// as the file. The quoted part is cut to a few dozen bytes, and what is left
// of it shown with unprintable characters escaped; the library's own words
// around it stay.
std::string boundQuotedToken(const std::string& what) {
  constexpr std::size_t kShortEnough = 200, kToken = 64, kSuffix = 64;
  constexpr std::string_view kLastRead = "last read: '";
  std::size_t open = what.find(kLastRead);
  open = open != std::string::npos ? open + kLastRead.size() - 1 : what.find('\'');
  if (open == std::string::npos) return what.size() <= kShortEnough ? what : Excerpt(what, kShortEnough);
  std::string_view rest = std::string_view(what).substr(open + 1), token = rest, suffix;
  if (std::size_t p = rest.rfind("'; expected "); p != std::string_view::npos && rest.size() - p <= kSuffix) {
    token = rest.substr(0, p);
    suffix = rest.substr(p);
  } else if (rest.ends_with('\'')) {
    token = rest.substr(0, rest.size() - 1);
    suffix = "'";
  }
  return what.substr(0, open + 1) + EscapeUnprintable(Excerpt(token, kToken)) + std::string(suffix);
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // The library's message starts with its own tag in brackets; the rest reads well.
    std::string what = e.what();
    std::size_t close = what.find("] ");
    if (what.starts_with("[json.exception") && close != std::string::npos) what.erase(0, close + 2);
    return Err(Error(boundQuotedToken(what)));
  }
}

}  // namespace ferrowick::base
