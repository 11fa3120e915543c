// Structured logger writing one JSON object per line.
//
// A record is {"time":..., "level":..., "msg":..., <bound attrs>, <call attrs>},
// each key at most once: a call attribute replaces a bound one of the same
// key, and a later attribute of one call or one With replaces an earlier one.
// "time" is local RFC 3339 with exactly three fractional digits (truncated)
// and the zone offset ("Z" for UTC); texts stay raw UTF-8; durations are
// integer nanoseconds; errors are their text. Each line is written with one
// write under one mutex shared by every Logger derived from the same sink.
// Loggers are cheap copyable handles and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

const char* LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

// Go's parseLogLevel: trimmed, lower-cased; "debug", "warn"/"warning",
// "error"; anything else gives `fallback`.
Level ParseLevel(std::string_view text, Level fallback);

// Raw JSON text inserted as is (must be one valid JSON value).
struct RawJSON {
  std::string text;
};

class Value {
 public:
  using Variant = std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                               std::vector<std::string>, RawJSON>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(const char* s) : v_(s ? Variant(std::string(s)) : Variant(nullptr)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned i) : v_(uint64_t{i}) {}
  Value(unsigned long i) : v_(uint64_t{i}) {}
  Value(unsigned long long i) : v_(uint64_t{i}) {}
  Value(double d) : v_(d) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(const Error& e) : v_(e.Message()) {}
  Value(std::vector<std::string> v) : v_(std::move(v)) {}
  Value(RawJSON j) : v_(std::move(j)) {}
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct Attr {
  std::string key;
  Value value;
};

// Where finished lines go. Write receives one full line including "\n".
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard output, one write(2) per line.
std::shared_ptr<Sink> StdoutSink();

// Collects lines in memory (tests).
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;  // without the trailing "\n"
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  Logger(std::shared_ptr<Sink> sink, Level min_level);

  // A logger that adds `attrs` after the ones already bound (an attribute
  // whose key is already bound replaces the old one).
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::vector<Attr> attrs) const;

  bool Enabled(Level l) const;
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // sink, level, mutex
  struct Bound {
    std::string key;
    std::string text;  // already encoded: ,"key":value
  };
  void Bind(const Attr& a);
  template <typename Attrs>
  std::string FormatLine(std::string_view msg, Level l, const Attrs& attrs) const;
  std::vector<Bound> bound_;
};

// The process-wide default logger (discards until SetDefault).
Logger Default();
void SetDefault(const Logger& l);

}  // namespace base::log
