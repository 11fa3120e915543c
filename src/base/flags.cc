/*
 * Parses command-line flags into variables owned by the caller, following the conventions of Go's
 * flag package. A typed definer stores the default in the target, wraps the target's pointer in a
 * FlagValue and registers it through Define. Parse then finds each name in formal_, passes the
 * text to that value's Set and records the name in actual_, until a positional argument, "--" or
 * an error stops it; what is left goes to args_. Targets are held by raw pointer, so they must
 * outlive any use of the FlagSet.
 */
#include "base/flags.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "base/numbers.h"
#include "base/text.h"

namespace base {
namespace {

// Go's flag package reports only these two causes for its own types.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which BoolValue turns into a
// parse error.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Reduces the number parser's errors to two texts: kRange becomes the range message and any other
// cause a parse error.
Result<int64_t> ParseIntText(std::string_view s) {
  auto v = ParseInt(s);
  if (v) return *v;
  return Fail(Error(std::string(v.error() == NumError::kRange ? kRangeError : kParseError)));
}

// Accepts any text, including an empty one. PrintDefaults recognises this class by dynamic_cast to
// decide whether to quote the default, so a string flag of another class is printed without
// quotes.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Status Set(std::string_view v) override {
    *p_ = std::string(v);
    return Ok();
  }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* p_;
};

// Being a boolean flag means that Parse never takes the next argument as its value: "-v false"
// sets v to true and leaves "false" as the first positional argument. Turning it off needs
// "-v=false".
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Status Set(std::string_view v) override {
    auto b = ParseBoolText(v);
    if (!b) return Fail(Error(std::string(kParseError)));
    *p_ = *b;
    return Ok();
  }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

// The target is assigned only after the text has parsed, so a rejected value leaves the earlier
// number in place.
class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Status Set(std::string_view v) override {
    auto n = ParseIntText(v);
    if (!n) return Fail(n.error());
    *p_ = *n;
    return Ok();
  }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* p_;
};

class Float64Value : public FlagValue {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  std::string String() const override { return FormatFloat(*p_); }
  Status Set(std::string_view v) override {
    std::string_view s = v;
    // std::from_chars accepts a leading minus but no plus, so "+1.5" would be refused without this
    // step.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    double d = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    // The pointer check refuses trailing text such as "1.5x". For an out-of-range number
    // from_chars still moves the pointer past the digits, so "1e999" gets through here and is
    // reported as a range error below, while "1e999x" is a parse error.
    if (s.empty() || res.ec == std::errc::invalid_argument || res.ptr != s.data() + s.size()) {
      return Fail(Error(std::string(kParseError)));
    }
    if (res.ec == std::errc::result_out_of_range) return Fail(Error(std::string(kRangeError)));
    *p_ = d;
    return Ok();
  }
  std::string TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(::base::Duration* p) : p_(p) {}
  std::string String() const override { return FormatDuration(*p_); }
  Status Set(std::string_view v) override {
    auto d = ParseDuration(v);
    if (!d) return Fail(Error(std::string(kParseError)));
    *p_ = *d;
    return Ok();
  }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  ::base::Duration* p_;
};

// Keeps no value of its own: each Set runs the callback, and the callback's error is the flag's
// error. String is empty, so the recorded default is empty too.
class FuncValue : public FlagValue {
 public:
  FuncValue(std::function<Status(std::string_view)> fn, bool is_bool) : fn_(std::move(fn)), is_bool_(is_bool) {}
  std::string String() const override { return ""; }
  Status Set(std::string_view v) override { return fn_(v); }
  bool IsBoolFlag() const override { return is_bool_; }
  std::string TypeName() const override { return is_bool_ ? "" : "value"; }

 private:
  std::function<Status(std::string_view)> fn_;
  bool is_bool_;
};

// Go's flag.UnquoteUsage: a `backquoted` word in the usage names the value
// and loses its quotes; otherwise the type word is used.
std::pair<std::string, std::string> UnquoteUsage(const FlagInfo& f) {
  const std::string& usage = f.usage;
  // For example, "write to `file` now" gives the name "file" and the usage "write to file now".
  // With a single backquote there is no pair, so the usage stays as it is and the type word is
  // returned.
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {f.value->TypeName(), usage};
}

}  // namespace

// The local static is built on the first call, so the sentinel is ready even when another file's
// static initialiser asks for it.
const Error& ErrHelp() {
  static const Error kErrHelp = Error::Sentinel("flag: help requested");
  return kErrHelp;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

std::ostream& FlagSet::Output() const { return out_ != nullptr ? *out_ : std::cerr; }

// Bad or repeated names are programming errors, so they throw instead of returning a Status. Parse
// strips leading dashes and splits at "=", so a name containing either in these places could not
// be matched. A typed definer has already written its default to the target by the time this
// throws.
void FlagSet::Define(std::string_view name, std::unique_ptr<FlagValue> value, std::string_view usage) {
  if (name.starts_with("-")) {
    throw std::logic_error("flag \"" + std::string(name) + "\" begins with -");
  }
  if (name.find('=') != std::string_view::npos) {
    throw std::logic_error("flag \"" + std::string(name) + "\" contains =");
  }
  if (formal_.contains(name)) {
    const std::string msg =
        name_.empty() ? "flag redefined: " + std::string(name) : name_ + " flag redefined: " + std::string(name);
    throw std::logic_error(msg);
  }
  // The default text is taken from the value now, which is why the definers assign the target
  // before calling Define. value.get() has to be read before the move below; the object keeps its
  // address when values_ takes ownership, so the raw pointer stays valid.
  FlagInfo info{std::string(name), std::string(usage), value->String(), value.get()};
  values_.push_back(std::move(value));
  formal_.emplace(std::string(name), std::move(info));
}

void FlagSet::String(std::string_view name, std::string* target, std::string_view default_value,
                     std::string_view usage) {
  *target = std::string(default_value);
  Define(name, std::make_unique<StringValue>(target), usage);
}

void FlagSet::Bool(std::string_view name, bool* target, bool default_value, std::string_view usage) {
  *target = default_value;
  Define(name, std::make_unique<BoolValue>(target), usage);
}

void FlagSet::Int(std::string_view name, int64_t* target, int64_t default_value, std::string_view usage) {
  *target = default_value;
  Define(name, std::make_unique<IntValue>(target), usage);
}

void FlagSet::Float64(std::string_view name, double* target, double default_value, std::string_view usage) {
  *target = default_value;
  Define(name, std::make_unique<Float64Value>(target), usage);
}

// Inside FlagSet the name Duration means this method, so the type needs its full ::base:: name.
void FlagSet::Duration(std::string_view name, ::base::Duration* target, ::base::Duration default_value,
                       std::string_view usage) {
  *target = default_value;
  Define(name, std::make_unique<DurationValue>(target), usage);
}

void FlagSet::Func(std::string_view name, std::string_view usage, std::function<Status(std::string_view)> fn) {
  Define(name, std::make_unique<FuncValue>(std::move(fn), false), usage);
}

// The callback receives "true" for a bare "-x" and "no" for "-x=no".
void FlagSet::BoolFunc(std::string_view name, std::string_view usage, std::function<Status(std::string_view)> fn) {
  Define(name, std::make_unique<FuncValue>(std::move(fn), true), usage);
}

void FlagSet::Var(std::string_view name, std::unique_ptr<FlagValue> value, std::string_view usage) {
  Define(name, std::move(value), usage);
}

// Tells a flag that was given from one left at its default: "-n=5" counts as set even when the
// default is 5.
bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

const FlagInfo* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

std::vector<const FlagInfo*> FlagSet::All() const {
  std::vector<const FlagInfo*> out;
  out.reserve(formal_.size());
  for (const auto& [name, info] : formal_) out.push_back(&info);
  return out;
}

// Marks the flag only once the value is accepted. Unlike Parse it does not go through Report, so a
// failure is returned without printing a message or the usage.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail(Error("no such flag -" + std::string(name)));
  if (auto st = it->second.value->Set(value); !st) return st;
  actual_[std::string(name)] = true;
  return Ok();
}

void FlagSet::PrintDefaults() const {
  std::ostream& out = Output();
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    auto [type_name, usage] = UnquoteUsage(flag);
    if (!type_name.empty()) {
      line += ' ';
      line += type_name;
    }
    // A one-letter boolean keeps its usage on the same line.
    if (line.size() <= 4) {
      // "  -v" is exactly four characters, so only a one-letter name without a type word gets
      // here; "  -n int" has eight and moves its usage to the next line.
      line += '\t';
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Defaults equal to the type's zero text are left out: an integer flag shows nothing for 0 but
    // " (default 5)" for 5.
    if (flag.default_value != flag.value->ZeroString()) {
      if (dynamic_cast<const StringValue*>(flag.value) != nullptr) {
        line += " (default " + Quote(flag.default_value) + ")";
      } else {
        line += " (default " + flag.default_value + ")";
      }
    }
    out << line << '\n';
  }
}

void FlagSet::DefaultUsage() const {
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::CallUsage() {
  if (Usage) {
    Usage();
  } else {
    DefaultUsage();
  }
}

// Prints the message and then the usage, and returns the same text as the error, so a caller that
// prints the error again shows it twice.
Error FlagSet::Report(std::string message) {
  Output() << message << '\n';
  CallUsage();
  return Error(std::move(message));
}

// Values are applied one by one, so flags before a failing argument stay set. A repeated flag is
// set again each time: "-n 3 -n 4" leaves 4.
Status FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  size_t i = 0;
  // Captures i by reference, so args_ begins wherever i stands at the call. Each way out of the
  // loop must call it, or args_ keeps its previous content.
  auto finish = [&] { args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end()); };
  while (i < arguments.size()) {
    const std::string& s = arguments[i];
    // A lone "-" is positional too. Nothing is consumed here, so "-v file -x" with a boolean v
    // leaves "file" and "-x" in args_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    // Catches forms such as "---x" and "-=x". Since i has not moved yet, the bad argument stays
    // first in args_; the errors further down come after it was consumed.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish();
      return base::Fail(Report("bad flag syntax: " + s));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Splits at the first "=", so "-o=a=b" gives the value "a=b". With "-o=" the value is empty
    // but has_value is true, so the next argument is not taken.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name = name.substr(0, eq);
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
      finish();
      // Reached only when the caller has not defined the name, so a flag of their own called
      // "help" or "h" takes precedence.
      if (name == "help" || name == "h") {
        CallUsage();
        return base::Fail(ErrHelp());
      }
      return base::Fail(Report("flag provided but not defined: -" + std::string(name)));
    }
    FlagValue* fv = it->second.value;
    if (fv->IsBoolFlag()) {
      if (has_value) {
        if (auto st = fv->Set(value); !st) {
          finish();
          return base::Fail(Report("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": " +
                                   st.error().Message()));
        }
      } else if (auto st = fv->Set("true"); !st) {
        finish();
        return base::Fail(Report("invalid boolean flag " + std::string(name) + ": " + st.error().Message()));
      }
    } else {
      // Takes the next argument even when it starts with a dash, so "-n -5" sets n to -5.
      if (!has_value && i < arguments.size()) {
        value = arguments[i++];
        has_value = true;
      }
      if (!has_value) {
        finish();
        return base::Fail(Report("flag needs an argument: -" + std::string(name)));
      }
      if (auto st = fv->Set(value); !st) {
        finish();
        return base::Fail(
            Report("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " + st.error().Message()));
      }
    }
    actual_[std::string(name)] = true;
  }
  finish();
  return Ok();
}

}  // namespace base
