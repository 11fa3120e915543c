// Command-line flags with the semantics of Go's flag package in
// ContinueOnError mode, because operators' scripts call us as
// `-config x`, `--config=x`, `-v`, `-v=false`.
//
// Rules: one or two dashes; `-name=value` or `-name value`; a boolean flag
// alone means true and takes a value only as `-b=value` (`-b false` leaves
// "false" as the first argument); parsing stops before the first non-flag
// argument or a lone "-", and after "--" (which is consumed); a repeated
// flag keeps the last value. "-h"/"-help" (when not defined) print the usage
// and return ErrHelp(). Messages and the usage text match Go's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace base {

// Returned by FlagSet::Parse after printing the usage for -h/-help:
// "flag: help requested". Compare with base::Is(err, ErrHelp()).
const Error& ErrHelp();

// A custom flag value (Go's flag.Value). Set's error text appears as
// `invalid value "x" for flag -n: <text>`.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  virtual Status Set(std::string_view value) = 0;
  // A boolean flag may appear alone ("-v" sets "true").
  virtual bool IsBoolFlag() const { return false; }
  // The type word shown by PrintDefaults ("" for none), unless the usage
  // names one in `backquotes`.
  virtual std::string TypeName() const { return "value"; }
  // String() of the type's zero value; the default is shown in the usage
  // only when it differs from this.
  virtual std::string ZeroString() const { return ""; }
};

struct FlagInfo {
  std::string name;
  std::string usage;
  std::string default_value;  // String() at definition time
  FlagValue* value;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores the default into *target at once. Defining a
  // name twice is a programming error (throws std::logic_error, as Go
  // panics).
  void String(std::string_view name, std::string* target, std::string_view default_value, std::string_view usage);
  void Bool(std::string_view name, bool* target, bool default_value, std::string_view usage);
  void Int(std::string_view name, int64_t* target, int64_t default_value, std::string_view usage);
  // Same as Int (Go's int is 64-bit here).
  void Int64(std::string_view name, int64_t* target, int64_t default_value, std::string_view usage) {
    Int(name, target, default_value, usage);
  }
  void Float64(std::string_view name, double* target, double default_value, std::string_view usage);
  void Duration(std::string_view name, ::base::Duration* target, ::base::Duration default_value,
                std::string_view usage);
  // Go's flag.Func: fn is called with each value.
  void Func(std::string_view name, std::string_view usage, std::function<Status(std::string_view)> fn);
  // Go's flag.BoolFunc: fn is called with "true" for a bare flag.
  void BoolFunc(std::string_view name, std::string_view usage, std::function<Status(std::string_view)> fn);
  void Var(std::string_view name, std::unique_ptr<FlagValue> value, std::string_view usage);

  // Parses args (without the program name). On an error the message and the
  // usage are written to the output first (ErrHelp: the usage only).
  Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // True when the flag was given on the command line (or by Set).
  bool IsSet(std::string_view name) const;
  // Go's FlagSet.Set: "no such flag -x" for an unknown name.
  Status Set(std::string_view name, std::string_view value);
  // nullptr when not defined.
  const FlagInfo* Lookup(std::string_view name) const;
  // Defined flags, sorted by name.
  std::vector<const FlagInfo*> All() const;

  const std::string& Name() const { return name_; }
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& Output() const;
  // "  -name type\n    \tusage (default x)\n" for each flag, sorted.
  void PrintDefaults() const;
  // Prints "Usage of <name>:" and the defaults; replace to customise. Parse
  // calls it on errors and for help.
  std::function<void()> Usage;

 private:
  void Define(std::string_view name, std::unique_ptr<FlagValue> value, std::string_view usage);
  Error Report(std::string message);
  void CallUsage();
  void DefaultUsage() const;

  std::string name_;
  std::ostream* out_ = nullptr;
  bool parsed_ = false;
  std::map<std::string, FlagInfo, std::less<>> formal_;
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
};

}  // namespace base
