// The formatter behind Sprintf and Errorf. It follows Go's fmt package, so a
// message written as a Go format prints the same text here.
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/duration.h"
#include "base/text.h"

namespace ferrowick::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void appendHex(std::string& out, std::uint64_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

std::string quoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.size == 1 && d.rune == kReplacementChar) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendEscapedRune(out, d.rune, quote, asciiOnly);
    }
    i += d.size;
  }
  out.push_back(quote);
  return out;
}

// A raw `string` is possible when the text holds no back quote and no control
// character other than a tab, and is valid UTF-8.
bool canBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.size == 1 && d.rune == kReplacementChar) return false;
    if (d.rune == '`' || d.rune == 0xFEFF) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == 0x7F) return false;
    i += d.size;
  }
  return true;
}

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1, prec = -1;
  char32_t verb = 0;
};

void pad(std::string& out, std::string_view body, const Spec& sp, bool zeroAllowed) {
  std::size_t n = RuneCount(body);
  std::size_t width = sp.width < 0 ? 0 : static_cast<std::size_t>(sp.width);
  if (n >= width) {
    out.append(body);
    return;
  }
  std::size_t fill = width - n;
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && zeroAllowed) {
    // Zeros go after a sign.
    std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, signLen));
    out.append(fill, '0');
    out.append(body.substr(signLen));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string truncateRunes(std::string_view s, int prec) {
  if (prec < 0) return std::string(s);
  std::size_t i = 0;
  for (int k = 0; k < prec && i < s.size(); ++k) i += DecodeRune(s, i).size;
  return std::string(s.substr(0, i));
}

std::string formatUnsigned(std::uint64_t v, bool neg, const Spec& sp, int base, bool upper) {
  std::string digits;
  const char* table = upper ? kUpperHex : kLowerHex;
  do {
    digits.push_back(table[v % static_cast<unsigned>(base)]);
    v /= static_cast<unsigned>(base);
  } while (v > 0);
  if (sp.prec == 0 && digits == "0") digits.clear();
  while (sp.prec > 0 && digits.size() < static_cast<std::size_t>(sp.prec)) digits.push_back('0');
  std::string out;
  if (neg) out.push_back('-');
  else if (sp.plus) out.push_back('+');
  else if (sp.space) out.push_back(' ');
  if (sp.sharp && base == 16) out += upper ? "0X" : "0x";
  out.append(digits.rbegin(), digits.rend());
  return out;
}

std::string formatInt(std::int64_t v, const Spec& sp, int base, bool upper) {
  bool neg = v < 0;
  std::uint64_t u = neg ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
  return formatUnsigned(u, neg, sp, base, upper);
}

// The shortest text that reads back as `f`, in Go's %v form: exponent form
// when the exponent is below -4 or at least 21.
std::string formatFloatShortest(double f, const Spec& sp) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  std::size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  if (neg) out.push_back('-');
  else if (sp.plus) out.push_back('+');
  if (exp < -4 || exp >= 21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out.push_back('.');
      out.append(digits, intLen);
    }
  }
  return out;
}

std::string formatFloatC(double f, const Spec& sp, char conv) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char fmt[8] = "%";
  std::size_t k = 1;
  if (sp.plus) fmt[k++] = '+';
  fmt[k++] = '.';
  fmt[k++] = '*';
  fmt[k++] = conv;
  fmt[k] = 0;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, sp.prec < 0 ? 6 : sp.prec, f);
  return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

const char* typeName(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kFloat: return "float64";
    case FmtArg::Kind::kError: return "*errors.errorString";
    case FmtArg::Kind::kDuration: return "time.Duration";
    case FmtArg::Kind::kList: return "[]string";
  }
  return "?";
}

// Formats one argument; returns false when the verb does not suit it.
bool formatOne(std::string& out, const FmtArg& a, const Spec& sp) {
  char32_t v = sp.verb;
  switch (a.kind) {
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError:
    case FmtArg::Kind::kDuration: {
      std::string text = a.kind == FmtArg::Kind::kDuration ? DurationString(Duration(a.i)) : a.text;
      if (v == 's' || v == 'v' || v == 'w') {
        pad(out, truncateRunes(text, sp.prec), sp, true);
      } else if (v == 'q') {
        std::string t = truncateRunes(text, sp.prec);
        std::string q = sp.sharp && canBackquote(t) ? "`" + t + "`" : quoteWith(t, '"', sp.plus);
        pad(out, q, sp, true);
      } else if (v == 'x' || v == 'X') {
        std::string t = truncateRunes(text, sp.prec), hex;
        const char* table = v == 'X' ? kUpperHex : kLowerHex;
        if (sp.sharp) hex += v == 'X' ? "0X" : "0x";
        for (unsigned char c : t) {
          hex.push_back(table[c >> 4]);
          hex.push_back(table[c & 0xF]);
        }
        pad(out, hex, sp, true);
      } else if (a.kind == FmtArg::Kind::kDuration && v == 'd') {
        pad(out, formatInt(a.i, sp, 10, false), sp, true);
      } else {
        return false;
      }
      return true;
    }
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint: {
      bool isU = a.kind == FmtArg::Kind::kUint;
      auto num = [&](int base, bool upper) {
        return isU ? formatUnsigned(a.u, false, sp, base, upper) : formatInt(a.i, sp, base, upper);
      };
      // Zero padding is ignored when a precision is given, as with C.
      bool zeroOK = sp.prec < 0;
      switch (v) {
        case 'd': case 'v': pad(out, num(10, false), sp, zeroOK); return true;
        case 'x': pad(out, num(16, false), sp, zeroOK); return true;
        case 'X': pad(out, num(16, true), sp, zeroOK); return true;
        case 'o': pad(out, num(8, false), sp, zeroOK); return true;
        case 'b': pad(out, num(2, false), sp, zeroOK); return true;
        case 'c': case 'q': {
          std::int64_t r = isU ? static_cast<std::int64_t>(a.u) : a.i;
          char32_t rune = (r < 0 || r > 0x10FFFF) ? kReplacementChar : static_cast<char32_t>(r);
          std::string body;
          if (v == 'c') {
            AppendRune(body, rune);
          } else {
            body.push_back('\'');
            std::string inner;
            appendEscapedRune(inner, rune, '\'', sp.plus);
            body += inner;
            body.push_back('\'');
          }
          pad(out, body, sp, false);
          return true;
        }
        default: return false;
      }
    }
    case FmtArg::Kind::kBool:
      if (v == 't' || v == 'v') {
        pad(out, a.b ? "true" : "false", sp, false);
        return true;
      }
      return false;
    case FmtArg::Kind::kFloat:
      switch (v) {
        case 'v': pad(out, formatFloatShortest(a.f, sp), sp, true); return true;
        case 'g': case 'G':
          pad(out, sp.prec < 0 ? formatFloatShortest(a.f, sp) : formatFloatC(a.f, sp, static_cast<char>(v)), sp, true);
          return true;
        case 'f': case 'F': case 'e': case 'E':
          pad(out, formatFloatC(a.f, sp, static_cast<char>(v)), sp, true);
          return true;
        default: return false;
      }
    case FmtArg::Kind::kList: {
      // Each element with the same verb, blank-separated in brackets.
      if (v != 's' && v != 'v' && v != 'q' && v != 'x' && v != 'X') return false;
      std::string body = "[";
      Spec inner = sp;
      inner.width = -1;
      inner.minus = false;
      for (std::size_t k = 0; k < a.list.size(); ++k) {
        if (k > 0) body.push_back(' ');
        FmtArg e;
        e.text = a.list[k];
        formatOne(body, e, inner);
      }
      body.push_back(']');
      pad(out, body, sp, false);
      return true;
    }
  }
  return false;
}

std::string plainValue(const FmtArg& a) {
  std::string s;
  Spec sp;
  sp.verb = 'v';
  formatOne(s, a, sp);
  return s;
}

}  // namespace

std::string Quote(std::string_view s) { return quoteWith(s, '"', false); }

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;  // the next argument
  std::size_t i = 0;
  auto intArg = [&](int* into) {
    if (next < args.size() && args[next].kind == FmtArg::Kind::kInt) {
      *into = static_cast<int>(args[next].i);
      ++next;
      return true;
    }
    if (next < args.size() && args[next].kind == FmtArg::Kind::kUint) {
      *into = static_cast<int>(args[next].u);
      ++next;
      return true;
    }
    ++next;
    return false;
  };
  while (i < format.size()) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    // Flags.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    // Width.
    bool badWidth = false, badPrec = false;
    if (i < format.size() && format[i] == '*') {
      ++i;
      if (!intArg(&sp.width)) badWidth = true;
      if (sp.width < 0) {
        sp.minus = true;
        sp.zero = false;
        sp.width = -sp.width;
      }
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
        ++i;
      }
    }
    // Precision.
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (!intArg(&sp.prec)) badPrec = true;
        if (sp.prec < 0) sp.prec = -1;
      } else {
        sp.prec = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          sp.prec = sp.prec * 10 + (format[i] - '0');
          ++i;
        }
      }
    }
    if (badWidth) out += "%!(BADWIDTH)";
    if (badPrec) out += "%!(BADPREC)";
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    DecodedRune d = DecodeRune(format, i);
    sp.verb = d.rune;
    i += d.size;
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    std::string verbText;
    AppendRune(verbText, sp.verb);
    if (next >= args.size()) {
      out += "%!" + verbText + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    if (sp.verb == 'w') {
      if (wrapped == nullptr || a.kind != FmtArg::Kind::kError) {
        out += "%!w(" + std::string(typeName(a)) + "=" + plainValue(a) + ")";
        continue;
      }
      if (*wrapped == nullptr) *wrapped = a.error;
    }
    if (!formatOne(out, a, sp)) out += "%!" + verbText + "(" + typeName(a) + "=" + plainValue(a) + ")";
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += std::string(typeName(args[k])) + "=" + plainValue(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace ferrowick::base
