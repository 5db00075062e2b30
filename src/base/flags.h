// Per-command flag sets, in the manner of the usual Unix flag parser of Go
// programs: "-name" or "--name"; "-name=value" or "-name value"; a boolean
// alone means true and also takes "=true"/"=false"; parsing stops at the first
// argument that is not a flag, or after "--". "-h" and "-help" ask for the
// listing unless the set defines them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace ferrowick::base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag and returns where its value lives (owned by the set,
  // stable for its lifetime). A name in back quotes inside the usage text
  // ("path to `FILE`") becomes the value's placeholder in the listing.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::int64_t* Int(const std::string& name, std::int64_t def, const std::string& usage);
  Duration* DurationFlag(const std::string& name, Duration def, const std::string& usage);

  // Parses `args` (without the command word). Fails when the command should
  // not run: for a bad flag the error's text is the error line followed by
  // the listing; for a help request it is the listing alone, and
  // HelpRequested() is true. What a command then prints and which status it
  // ends with is the command layer's decision; nothing here ends the process.
  Outcome Parse(std::span<const std::string> args);
  // Whether the last Parse stopped at "-h" or "-help".
  bool HelpRequested() const { return helpRequested_; }

  // What follows the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line (also when given its default value).
  bool Given(const std::string& name) const { return given_.contains(name); }
  const std::string& Name() const { return name_; }

  // "Usage of NAME:" and every flag, sorted by name: "  -name placeholder",
  // then the usage text on the next line after four blanks and a tab, and
  // " (default X)" when the default is not the zero value.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt, kDuration };
  struct Flag {
    std::string name, usage, defText;
    Kind kind;
    std::string s;
    bool b = false;
    std::int64_t i = 0;
    Duration d{};
  };
  Flag& define(const std::string& name, Kind kind, const std::string& usage);
  // Stores a value given on the command line; fails with the reason ("parse error").
  Outcome set(Flag& f, const std::string& value);

  std::string name_;
  std::deque<Flag> storage_;
  std::map<std::string, Flag*> flags_;
  std::set<std::string> given_;
  std::vector<std::string> args_;
  bool helpRequested_ = false;
};

// Reads an integer the way the flag parser does: decimal, or with a 0x, 0o,
// 0b or leading-0 prefix, optional sign and "_" separators after a prefix.
// Fails with "parse error" or "value out of range".
Result<std::int64_t> ParseInt64(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts. Fails with "parse error".
Result<bool> ParseBool(std::string_view text);

}  // namespace ferrowick::base
