#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/format.h"

namespace ferrowick::base {
namespace {

// Writes the fraction v/10^prec (".25") before position w, dropping trailing
// zeros and the point itself when the fraction is zero; returns the new start
// and the integer part.
std::size_t putFrac(char* buf, std::size_t w, std::uint64_t v, int prec, std::uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

std::size_t putInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string DurationString(Duration d) {
  char buf[40];
  std::size_t w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = neg ? (~static_cast<std::uint64_t>(n) + 1) : static_cast<std::uint64_t>(n);
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1'000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFrac(buf, w, u, prec, &u);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = putFrac(buf, w, u, 9, &u);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Err(Errorf("time: invalid duration %q", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    if (overflow) return invalid();
    bool digits = i > 0;
    s.remove_prefix(i);
    // The fraction, kept as digits over a power of ten.
    std::uint64_t frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < 1'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      digits = digits || i > 0;
      s.remove_prefix(i);
    }
    if (!digits) return invalid();
    // The unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Err(Errorf("time: missing unit in duration %q", text));
    std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t per;
    if (unit == "ns") per = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") per = 1'000;
    else if (unit == "ms") per = 1'000'000;
    else if (unit == "s") per = 1'000'000'000ULL;
    else if (unit == "m") per = 60'000'000'000ULL;
    else if (unit == "h") per = 3'600'000'000'000ULL;
    else return Err(Errorf("time: unknown unit %q in duration %q", unit, text));

    if (whole > kMax / per) return invalid();
    std::uint64_t v = whole * per;
    if (frac > 0) {
      long double f = static_cast<long double>(frac) * static_cast<long double>(per) / static_cast<long double>(scale);
      v += static_cast<std::uint64_t>(f);
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  std::int64_t n = static_cast<std::int64_t>(total);
  return Duration(neg ? -n : n);
}

}  // namespace ferrowick::base
