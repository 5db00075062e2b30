#include "base/flags.h"

#include <limits>

#include "base/format.h"

namespace ferrowick::base {
Result<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return Err(Error("parse error"));
}

Result<std::int64_t> ParseInt64(std::string_view t) {
  auto bad = [] { return Err(Error("parse error")); };
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return bad();
  int base = 10;
  bool prefixed = false;
  if (t.size() > 1 && t[0] == '0') {
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') base = 16, t.remove_prefix(2), prefixed = true;
    else if (p == 'o') base = 8, t.remove_prefix(2), prefixed = true;
    else if (p == 'b') base = 2, t.remove_prefix(2), prefixed = true;
    else base = 8, t.remove_prefix(1), prefixed = true;
  }
  if (t.empty()) return bad();
  std::uint64_t limit = neg ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                            : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  bool range = false;
  char last = prefixed ? '_' : 0;  // an underscore may follow a prefix
  for (char c : t) {
    if (c == '_') {
      if (!prefixed || last == '_') return bad();
      last = c;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    else return bad();
    if (digit >= base) return bad();
    last = c;
    if (v > (limit - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) {
      range = true;
      continue;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  if (last == '_' && !t.empty()) return bad();
  if (range) return Err(Error("value out of range"));
  return neg ? static_cast<std::int64_t>(~v + 1) : static_cast<std::int64_t>(v);
}

FlagSet::Flag& FlagSet::define(const std::string& name, Kind kind, const std::string& usage) {
  Flag& f = storage_.emplace_back();
  f.name = name;
  f.kind = kind;
  f.usage = usage;
  flags_[name] = &f;
  return f;
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  Flag& f = define(name, Kind::kString, usage);
  f.s = def;
  f.defText = def;
  return &f.s;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = define(name, Kind::kBool, usage);
  f.b = def;
  f.defText = def ? "true" : "false";
  return &f.b;
}

std::int64_t* FlagSet::Int(const std::string& name, std::int64_t def, const std::string& usage) {
  Flag& f = define(name, Kind::kInt, usage);
  f.i = def;
  f.defText = std::to_string(def);
  return &f.i;
}

Duration* FlagSet::DurationFlag(const std::string& name, Duration def, const std::string& usage) {
  Flag& f = define(name, Kind::kDuration, usage);
  f.d = def;
  f.defText = DurationString(def);
  return &f.d;
}

Outcome FlagSet::set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      f.s = value;
      return {};
    case Kind::kBool: {
      auto b = ParseBool(value);
      if (!b) return Err(b.error());
      f.b = *b;
      return {};
    }
    case Kind::kInt: {
      auto i = ParseInt64(value);
      if (!i) return Err(i.error());
      f.i = *i;
      return {};
    }
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d) return Err(Error("parse error"));
      f.d = *d;
      return {};
    }
  }
  return Err(Error("parse error"));
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; otherwise the type does.
    std::string usage = f->usage, placeholder;
    std::size_t open = usage.find('`');
    std::size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      placeholder = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + placeholder + usage.substr(close + 1);
    } else {
      switch (f->kind) {
        case Kind::kString: placeholder = "string"; break;
        case Kind::kInt: placeholder = "int"; break;
        case Kind::kDuration: placeholder = "duration"; break;
        case Kind::kBool: break;
      }
    }
    if (!placeholder.empty()) line += " " + placeholder;
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    bool zero = (f->kind == Kind::kString && f->defText.empty()) || (f->kind == Kind::kBool && f->defText == "false") ||
                (f->kind == Kind::kInt && f->defText == "0") || (f->kind == Kind::kDuration && f->defText == "0s");
    if (!zero) line += f->kind == Kind::kString ? " (default " + Quote(f->defText) + ")" : " (default " + f->defText + ")";
    out += line + "\n";
  }
  return out;
}

Outcome FlagSet::Parse(std::span<const std::string> args) {
  auto fail = [&](const std::string& msg) { return Err(Error(msg + "\n" + Usage())); };
  helpRequested_ = false;
  std::size_t i = 0;
  args_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        helpRequested_ = true;
        return Err(Error(Usage()));
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    if (f.kind == Kind::kBool) {
      if (hasValue && !set(f, value)) return fail(Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      if (!hasValue) f.b = true;
    } else {
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -" + name);
      if (auto st = set(f, value); !st) return fail(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error()));
    }
    given_.insert(name);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace ferrowick::base
