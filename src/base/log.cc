/*
 * Turns each log call into one JSON line and hands it to a sink. A call first passes the level
 * check, then the line is built from time, level, message, bound attributes and call attributes,
 * and only the final write happens under the mutex. Bound attributes are encoded once, when With
 * makes the derived logger, and their text is reused for each line. Derived loggers copy that text
 * but point to the same shared sink, level and mutex. A process-wide default logger sits behind a
 * mutex of its own.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace base::log {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a number cast to Level that is none of the four enumerators.
  return "INFO";
}

Level ParseLevel(std::string_view text, Level fallback) {
  std::string s = ToLowerASCII(TrimSpace(text));
  if (s == "debug") return Level::kDebug;
  if (s == "warn" || s == "warning") return Level::kWarn;
  if (s == "error") return Level::kError;
  return fallback;
}

namespace {

// Holds no lock of its own and relies on the logger's mutex to keep the pieces of a continued
// write together. It does not close the descriptor.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // One write per line; a short write (a full pipe) continues with the rest.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        // Interrupted before anything was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      line.remove_prefix(size_t(n));
    }
  }

 private:
  int fd_;
};

template <typename Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendString(std::string& out, std::string_view s) { AppendJSONString(out, s, JSONEscape::kSlog); }

// The branches follow the alternatives of Value::Variant. A new alternative needs a branch here:
// without one the code still compiles but appends nothing after the key's colon.
void AppendValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          AppendInt(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          auto f = FormatJSONFloat(x);
          if (f) {
            out.append(*f);
          } else {
            // slog's rendering of a value it cannot marshal.
            AppendString(out, "!ERROR:" + f.error().Message());
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // Plain integer nanoseconds, so 1500 ms is written as 1500000000.
          AppendInt(out, static_cast<int64_t>(x.count()));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out.push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            AppendJSONString(out, x[i], JSONEscape::kNoHTML);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          out.append(x.text.empty() ? std::string_view("null") : std::string_view(x.text));
        }
      },
      v.get());
}

void AppendAttr(std::string& out, const Attr& a) {
  // The leading comma is always right, because time, level and msg come before any attribute.
  out.push_back(',');
  AppendString(out, a.key);
  out.push_back(':');
  AppendValue(out, a.value);
}

}  // namespace

// Made once by the sink constructor and then shared by copies and With results. The level is not
// changed after construction, so Enabled reads it without the mutex.
struct Logger::Shared {
  std::shared_ptr<Sink> sink;
  Level level;
  std::mutex mu;  // one line at a time into the sink
};

std::shared_ptr<Sink> StdoutSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDOUT_FILENO);
  return sink;
}

void MemorySink::Write(std::string_view line) {
  // Has its own lock, apart from the logger's, because Lines and Text may be called while other
  // threads still log.
  std::lock_guard lk(mu_);
  buf_.append(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < buf_.size()) {
    size_t nl = buf_.find('\n', start);
    // Text after the last newline still counts as a line.
    if (nl == std::string::npos) nl = buf_.size();
    lines.emplace_back(buf_, start, nl - start);
    start = nl + 1;
  }
  return lines;
}

std::string MemorySink::Text() const {
  std::lock_guard lk(mu_);
  return buf_;
}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Sink> sink, Level min_level) {
  // A null sink leaves shared_ empty, which makes the logger discard everything, just like a
  // default-constructed one.
  if (sink) {
    shared_ = std::make_shared<Shared>();
    shared_->sink = std::move(sink);
    shared_->level = min_level;
  }
}

// Drops an older attribute of the same key and adds the new one at the end, so a rebound key also
// moves behind the others. The value is encoded here, once for all later lines.
void Logger::Bind(const Attr& a) {
  std::erase_if(bound_, [&](const Bound& b) { return b.key == a.key; });
  Bound b{a.key, {}};
  AppendAttr(b.text, a);
  bound_.push_back(std::move(b));
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  for (const Attr& a : attrs) l.Bind(a);
  return l;
}

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger l = *this;
  for (const Attr& a : attrs) l.Bind(a);
  return l;
}

// Compares the enum numbers: with a minimum of kWarn (4), kInfo (0) is dropped and kWarn itself
// passes.
bool Logger::Enabled(Level l) const { return shared_ && static_cast<int>(l) >= static_cast<int>(shared_->level); }

namespace {

// Whether `key` appears in [first, last).
template <typename It>
bool HasKey(It first, It last, std::string_view key) {
  return std::any_of(first, last, [&](const Attr& a) { return a.key == key; });
}

}  // namespace

// One template serves both the initializer_list and the vector overload of Log.
template <typename Attrs>
std::string Logger::FormatLine(std::string_view msg, Level l, const Attrs& attrs) const {
  std::string line;
  line.reserve(160 + msg.size() + attrs.size() * 24);
  line.append("{\"time\":");
  AppendString(line, FormatLogTime(Now()));
  line.append(",\"level\":\"");
  line.append(LevelName(l));
  line.append("\",\"msg\":");
  AppendString(line, msg);
  for (const Bound& b : bound_) {
    // A call attribute of the same key wins, so the bound text is left out.
    if (!HasKey(attrs.begin(), attrs.end(), b.key)) line.append(b.text);
  }
  for (auto it = attrs.begin(); it != attrs.end(); ++it) {
    // Looks only at the attributes after this one, so the last of several equal keys is kept:
    // seq=1, seq=2 gives just seq=2.
    if (!HasKey(std::next(it), attrs.end(), it->key)) AppendAttr(line, *it);
  }
  line.append("}\n");
  return line;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  // Formatted before the lock is taken, so threads wait only for the write. Lines from different
  // threads can therefore land slightly out of time order.
  std::string line = FormatLine(msg, l, attrs);
  std::lock_guard lk(shared_->mu);
  shared_->sink->Write(line);
}

void Logger::Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(l)) return;
  std::string line = FormatLine(msg, l, attrs);
  std::lock_guard lk(shared_->mu);
  shared_->sink->Write(line);
}

namespace {
std::mutex g_default_mu;
// Returns a reference to the one shared slot, so callers must hold g_default_mu while they use it.
Logger& DefaultSlot() {
  static Logger* l = new Logger();  // never destroyed: logging may happen during exit
  return *l;
}
}  // namespace

// Returns a copy, so a logger obtained earlier keeps its sink after a later SetDefault.
Logger Default() {
  std::lock_guard lk(g_default_mu);
  return DefaultSlot();
}

void SetDefault(const Logger& l) {
  std::lock_guard lk(g_default_mu);
  DefaultSlot() = l;
}

}  // namespace base::log
