// Pieces shared by the drivers: error construction and scrubbing, the
// statement interrupter, argument text forms and placeholder scanning.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sqldb/sqldb.h"

namespace sqldb::internal {

// Removes every secret of `opts` (password, and the connection string when
// given) from a driver's message.
std::string Scrub(std::string_view text, const ConnectOptions& opts, std::string_view conn_string = {});

// A driver error; bad=true also makes it carry ErrBadConn().
base::Error DriverError(std::string message, bool bad);

// The context's own error (the sentinel itself) when it has ended.
std::optional<base::Error> ContextError(const base::Context& ctx);

// Runs `fn` on a thread of its own when `ctx` ends while armed, so that a
// blocking client call can be interrupted without stalling the thread that
// ends the context. Finish() disarms and waits until a started fn is done;
// the objects fn touches must live until then.
class Interrupter {
 public:
  Interrupter(const base::Context& ctx, std::function<void()> fn);
  ~Interrupter() { Finish(); }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  // True when fn was started (the context ended while armed).
  bool Finish();
  bool Fired() const;
  // False for a context that can never end (nothing was registered, and fn
  // will never run): callers can then skip their wake-up plumbing.
  bool Armed() const { return st_ != nullptr; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    std::function<void()> fn;
  };
  std::shared_ptr<State> st_;  // null when the context can never end
  base::CancelCallback cb_;
  bool finished_ = false;
};

// Local wall-clock text of t: "2026-01-31 09:05:00" plus ".ffffff" (trailing
// zeros trimmed) when there is a sub-second part; with_offset appends
// "+09:00".
std::string LocalWallClock(Time t, bool with_offset);
// Local broken-down time of t and its nanoseconds within the second.
void LocalParts(Time t, struct tm* out, long* nanos);

// Shortest text that reads back as the same double; nullopt for NaN/Inf.
std::optional<std::string> FormatDouble(double d);

// Scans a statement for placeholders outside quoted texts, quoted names and
// comments. Each piece of `parts` ends before a placeholder; `params` holds
// the placeholder's number (1-based; for plain "?" the running count).
struct Split {
  std::vector<std::string> parts;  // parts.size() == params.size() + 1
  std::vector<int> params;
};
enum class PlaceholderStyle {
  kQuestion,  // ?
  kDollar,    // $1
  kAtP,       // @p1
  kColon,     // :1
};
// mysql_quotes: backslash escapes inside '...' and "..." (MySQL rules) and
// "#" comments; otherwise standard SQL doubling of quotes.
base::Result<Split> SplitPlaceholders(std::string_view sql, PlaceholderStyle style, bool mysql_quotes);
// The same scan without copying: each placeholder as its place in sql
// (sql.substr(begin, end - begin) is its text) and its number. `out` is
// cleared first, so one vector can serve every statement.
struct Placeholder {
  size_t begin = 0;
  size_t end = 0;
  int param = 0;
};
base::Status ScanPlaceholders(std::string_view sql, PlaceholderStyle style, bool mysql_quotes,
                              std::vector<Placeholder>* out);

// "Error text: cause" helper for a context error that interrupted a call.
base::Error CtxErr(const base::Context& ctx);

// The context's error once it ended, also when a wait ran out at the
// context's own deadline before its timer marked it ended.
std::optional<base::Error> EndedErr(const base::Context& ctx);

// First existing file of the system's trusted roots bundle, or "".
std::string SystemCABundle();

// Fully checks `deadline` from a timeout (0 = none) and the context.
base::Clock::time_point DeadlineFrom(const base::Context& ctx, Duration timeout);

// The ODBC connection string for opts (driver keywords by odbc_dialect);
// values are escaped by the ODBC rules. `system_ca` is the roots bundle used
// when opts names no CA file ("" when the system has none).
base::Result<std::string> OdbcConnString(const ConnectOptions& opts);
base::Result<std::string> OdbcConnString(const ConnectOptions& opts, const std::string& system_ca);

// Env value or fallback.
std::string EnvOr(const char* name, const char* fallback);

}  // namespace sqldb::internal
