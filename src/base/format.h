// Go-style printf: Sprintf and Errorf take the verbs %s %d %v %q %t %w %x %X %c
// %f %e %g and %%, with the flags "-", "+", "#", " " and "0", widths and
// precisions ("%-16s", "%.3s", "%*d"). Widths count characters, not bytes.
// A verb that does not fit its argument prints "%!d(string=x)", a missing
// argument "%!d(MISSING)", and extra arguments "%!(EXTRA type=value)".
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace ferrowick::base {

// One argument as the formatter sees it.
struct FmtArg {
  enum class Kind { kString, kInt, kUint, kBool, kFloat, kError, kDuration, kList };
  Kind kind = Kind::kString;
  std::string text;               // kString; the text of kError
  std::vector<std::string> list;  // kList
  std::int64_t i = 0;             // kInt; nanoseconds for kDuration
  std::uint64_t u = 0;            // kUint
  double f = 0;                   // kFloat
  bool b = false;                 // kBool
  const Error* error = nullptr;   // kError: the caller's error, alive during the call
};

namespace detail {
template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

template <class T>
FmtArg ToFmtArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = FmtArg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<U, char>) {
    a.text = std::string(1, v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.text = std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
    a.text = v.string();
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FmtArg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FmtArg::Kind::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = FmtArg::Kind::kError;
    a.text = v.Text();
    a.error = &v;
  } else if constexpr (detail::IsChronoDuration<U>::value) {
    a.kind = FmtArg::Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
    a.text = v.String();
  } else if constexpr (std::ranges::range<U> &&
                       std::is_convertible_v<std::ranges::range_value_t<U>, std::string_view>) {
    a.kind = FmtArg::Kind::kList;
    for (const auto& e : v) a.list.emplace_back(std::string_view(e));
  } else {
    static_assert(sizeof(U) == 0, "Sprintf cannot print this type");
  }
  return a;
}

// Formats `args` by `format`. When `wrapped` is given, %w is allowed and the
// error it matched is stored there (the first one, if several).
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, const Error** wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> list{ToFmtArg(args)...};
  return FormatArgs(format, list);
}

// Like Sprintf; a %w prints its error's text and the result keeps that error as its cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> list{ToFmtArg(args)...};
  const Error* cause = nullptr;
  std::string text = FormatArgs(format, list, &cause);
  if (cause != nullptr) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

// A double-quoted string with Go's escapes: \a \b \f \n \r \t \v \\ \", \xNN
// for control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for other
// unprintable characters; printable Unicode is kept as it is.
std::string Quote(std::string_view s);

}  // namespace ferrowick::base
