/*
 * Holds the common groundwork of the database drivers: cleaning and building errors, interrupting
 * blocked calls, text forms of values, and finding placeholders. DriverError takes its message as
 * it is, so driver text goes through Scrub first. An Interrupter shares one mutex-guarded state
 * between its owner, the context's callback and a detached thread, and Finish settles which of
 * them won. ScanPlaceholders does the parsing in one forward pass, and SplitPlaceholders only cuts
 * the statement at the places it reports.
 */
#include "sqldb/internal.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

namespace sqldb::internal {

namespace {

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop below would never end.
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    // Continues behind the inserted text, so a replacement that itself contains `what` (a password
    // of "***", say) is not matched again forever.
    pos += with.size();
  }
}

}  // namespace

// Works on a copy in two passes. The order matters: once the password inside it were starred out,
// the connection string would no longer match as a whole and its other parts would stay in the
// message.
std::string Scrub(std::string_view text, const ConnectOptions& opts, std::string_view conn_string) {
  std::string s(text);
  // A connection string holds the password, so it goes first and whole.
  if (!conn_string.empty()) ReplaceAll(s, conn_string, "[connection string]");
  // Very short passwords would blank out ordinary letters of the message;
  // they are replaced only where they stand as a quoted or '='-assigned value.
  if (opts.password.size() >= 3) {
    ReplaceAll(s, opts.password, "***");
  } else if (!opts.password.empty()) {
    // The character in front is part of the match and is put back. With the password "ab",
    // "password='ab'" becomes "password='***'" while "about" keeps its letters.
    for (const char* pre : {"=", "'", "\"", ":"}) {
      ReplaceAll(s, std::string(pre) + opts.password, std::string(pre) + "***");
    }
  }
  return s;
}

base::Error DriverError(std::string message, bool bad) {
  // The sentinel is attached as the cause, so the message stays readable while callers can still
  // recognise a dead connection.
  if (bad) return base::Error::WithCause(std::move(message), ErrBadConn());
  return base::Error(std::move(message));
}

std::optional<base::Error> ContextError(const base::Context& ctx) { return ctx.Err(); }

std::optional<base::Error> EndedErr(const base::Context& ctx) {
  // The context's own error wins over the clock, so a cancelled context is reported as cancelled
  // even if its deadline has passed meanwhile.
  if (auto e = ctx.Err()) return e;
  if (auto d = ctx.Deadline(); d && base::Clock::now() >= *d) return base::ErrDeadlineExceeded();
  return std::nullopt;
}

base::Error CtxErr(const base::Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  // Reached when the context has not recorded an error; callers get a usable error in either case.
  return base::ErrCanceled();
}

Interrupter::Interrupter(const base::Context& ctx, std::function<void()> fn) {
  // A context without state (Background) never ends: statements run under
  // it skip the allocation and the callback registration.
  if (!ctx.id()) {
    finished_ = true;
    return;
  }
  st_ = std::make_shared<State>();
  st_->fn = std::move(fn);
  // The callback holds only a weak reference, so a registration does not keep the state and
  // whatever fn captured alive.
  std::weak_ptr<State> weak = st_;
  cb_ = ctx.OnDone([weak] {
    auto st = weak.lock();
    if (!st) return;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      // Whoever sets `started` first under the lock decides the outcome: here fn will run, in
      // Finish it is barred from running.
      if (st->started) return;
      st->started = true;
    }
    // The thread owns a reference to the state, so the mutex and condition variable outlive its
    // last use of them. fn runs without the lock, which lets Fired answer while fn is still busy.
    std::thread([st] {
      st->fn();
      std::lock_guard<std::mutex> lk(st->mu);
      st->done = true;
      st->cv.notify_all();
    }).detach();
  });
}

// Can be called repeatedly: the destructor calls it again after an explicit call, and later calls
// just return the settled answer.
bool Interrupter::Finish() {
  if (finished_) return Fired();
  finished_ = true;
  // Done before taking the mutex, because the callback locks the same mutex.
  cb_.Reset();
  std::unique_lock<std::mutex> lk(st_->mu);
  if (!st_->started) {
    st_->started = true;  // a late callback must not start fn any more
    st_->done = true;
    // `started` is now true although nothing ran, so an empty fn is what marks the disarmed case.
    // Fired and the return below test it for that reason.
    st_->fn = nullptr;
    return false;
  }
  // Blocks for as long as fn runs; the objects fn uses may be destroyed only after this.
  st_->cv.wait(lk, [&] { return st_->done; });
  return st_->fn != nullptr;
}

bool Interrupter::Fired() const {
  if (!st_) return false;
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->started && st_->fn != nullptr;
}

void LocalParts(Time t, struct tm* out, long* nanos) {
  // Rounds down, not towards zero, so the remainder is never negative. Half a second before the
  // epoch gives second -1 and 500000000 nanoseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  *nanos = static_cast<long>((t - secs).count());
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, out);
}

std::string LocalWallClock(Time t, bool with_offset) {
  struct tm tm {};
  long nanos = 0;
  LocalParts(t, &tm, &nanos);
  std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Cuts to microseconds without rounding: 999 ns becomes 0 and no fraction is written.
  long micros = nanos / 1000;
  if (micros != 0) {
    // Pads to six digits before trimming, since leading zeros count: 1200 microseconds gives
    // "001200", then ".0012".
    std::string frac = fmt::format("{:06d}", micros);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  if (with_offset) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that division works on a positive number: -12600 seconds
    // gives "-03:30".
    if (off < 0) off = -off;
    s += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
    // Some zones have offsets that are not whole minutes; the seconds are added only for those.
    if (off % 60 != 0) s += fmt::format(":{:02d}", off % 60);
  }
  return s;
}

std::optional<std::string> FormatDouble(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  char buf[64];
  // The shortest form of a double fits easily in the buffer. to_chars writes no terminating zero,
  // so the end comes from r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

namespace {

// Decides whether a neighbouring character makes a would-be placeholder part of a longer name.
// Bytes from 0x80 up count as name characters, so UTF-8 letters do too.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Skips a quoted run starting at s[i] (the opening quote); returns the index
// after the closing quote, or npos when it never closes.
size_t SkipQuoted(std::string_view s, size_t i, char close, bool backslash) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    // The escaped character is stepped over unseen, so the quote in 'it\'s' does not close the
    // text.
    if (backslash && s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == close) {
      if (j + 1 < s.size() && s[j + 1] == close) {
        ++j;  // doubled quote stays inside
        continue;
      }
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// Characters that can open a quoted text or name, a comment or a
// placeholder in any style; the scan steps over all others at once.
constexpr auto kMayStartToken = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("'\"`[-#/$?@:")) t[c] = true;
  return t;
}();

// Digits of a placeholder number; an absurdly long one reads as INT_MAX,
// which matches no argument.
int Number(std::string_view digits) {
  int v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return r.ec == std::errc() ? v : std::numeric_limits<int>::max();
}

}  // namespace

// Each round either skips a whole quoted run or comment through `end`, records a placeholder and
// continues, or falls through and moves one character. On failure `out` may already hold the
// placeholders found so far.
base::Status ScanPlaceholders(std::string_view sql, PlaceholderStyle style, bool mysql_quotes,
                              std::vector<Placeholder>* out) {
  out->clear();
  int count = 0;
  size_t i = 0;
  const size_t n = sql.size();
  auto unterminated = [] { return base::Fail(base::Error("sql: unterminated quoted text or comment in statement")); };
  while (i < n) {
    // Most characters start no quote, comment or placeholder.
    while (i < n && !kMayStartToken[static_cast<unsigned char>(sql[i])]) ++i;
    if (i == n) break;
    char c = sql[i];
    size_t end = std::string_view::npos;
    if (c == '\'' || c == '"') {
      bool bs = mysql_quotes;
      // The E must stand alone: in a name that merely ends in e, the quote after it opens an
      // ordinary text where a backslash means nothing special.
      if (!mysql_quotes && c == '\'' && style == PlaceholderStyle::kDollar && i > 0 &&
          (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !IsIdentChar(sql[i - 2]))) {
        bs = true;  // PostgreSQL E'...' escape string
      }
      end = SkipQuoted(sql, i, c, bs);
      if (end == std::string_view::npos) return unterminated();
    } else if (c == '`' && mysql_quotes) {
      end = SkipQuoted(sql, i, '`', false);
      if (end == std::string_view::npos) return unterminated();
    } else if (c == '[' && style == PlaceholderStyle::kAtP) {
      end = SkipQuoted(sql, i, ']', false);
      if (end == std::string_view::npos) return unterminated();
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      end = sql.find('\n', i);
      if (end == std::string_view::npos) end = n;
    } else if (c == '#' && mysql_quotes) {
      end = sql.find('\n', i);
      if (end == std::string_view::npos) end = n;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t close = sql.find("*/", i + 2);
      if (close == std::string_view::npos) return unterminated();
      end = close + 2;
    } else if (c == '$' && style == PlaceholderStyle::kDollar) {
      // $tag$...$tag$ dollar quoting, or a $n placeholder.
      size_t j = i + 1;
      if (j < n && sql[j] >= '0' && sql[j] <= '9' && (i == 0 || !IsIdentChar(sql[i - 1]))) {
        while (j < n && sql[j] >= '0' && sql[j] <= '9') ++j;
        out->push_back({i, j, Number(sql.substr(i + 1, j - i - 1))});
        i = j;
        continue;
      }
      while (j < n && IsIdentChar(sql[j]) && sql[j] != '$') ++j;
      if (j < n && sql[j] == '$' && (i == 0 || !IsIdentChar(sql[i - 1]))) {
        // The tag includes both dollar signs, "$q$" or just "$$", and only the identical tag
        // closes the text.
        std::string_view tag = sql.substr(i, j - i + 1);
        size_t close = sql.find(tag, j + 1);
        if (close == std::string_view::npos) return unterminated();
        end = close + tag.size();
      }
    } else if (c == '?' && style == PlaceholderStyle::kQuestion) {
      out->push_back({i, i + 1, ++count});
      ++i;
      continue;
    } else if (c == '@' && style == PlaceholderStyle::kAtP && i + 2 < n && (sql[i + 1] == 'p' || sql[i + 1] == 'P') &&
               sql[i + 2] >= '0' && sql[i + 2] <= '9' && (i == 0 || (!IsIdentChar(sql[i - 1]) && sql[i - 1] != '@'))) {
      size_t j = i + 2;
      while (j < n && sql[j] >= '0' && sql[j] <= '9') ++j;
      // With a name character behind the digits, as in @p1x, this is a variable and not
      // placeholder 1.
      if (j >= n || !IsIdentChar(sql[j])) {
        out->push_back({i, j, Number(sql.substr(i + 2, j - i - 2))});
        i = j;
        continue;
      }
    } else if (c == ':' && style == PlaceholderStyle::kColon && i + 1 < n && sql[i + 1] >= '0' && sql[i + 1] <= '9' &&
               (i == 0 || (!IsIdentChar(sql[i - 1]) && sql[i - 1] != ':'))) {
      size_t j = i + 1;
      while (j < n && sql[j] >= '0' && sql[j] <= '9') ++j;
      if (j >= n || !IsIdentChar(sql[j])) {
        out->push_back({i, j, Number(sql.substr(i + 1, j - i - 1))});
        i = j;
        continue;
      }
    }
    // Without a recognised run, only this one character is passed; a single '-' or '/' ends up
    // here.
    i = end != std::string_view::npos ? end : i + 1;
  }
  return {};
}

base::Result<Split> SplitPlaceholders(std::string_view sql, PlaceholderStyle style, bool mysql_quotes) {
  std::vector<Placeholder> found;
  if (auto st = ScanPlaceholders(sql, style, mysql_quotes, &found); !st) {
    return base::Fail(st.error());
  }
  Split out;
  size_t from = 0;
  for (const Placeholder& p : found) {
    out.parts.emplace_back(sql.substr(from, p.begin - from));
    out.params.push_back(p.param);
    from = p.end;
  }
  // The tail is added even when empty, which keeps parts one longer than params: "?-?" gives "",
  // "-", "" and the numbers 1, 2.
  out.parts.emplace_back(sql.substr(from));
  return out;
}

std::string SystemCABundle() {
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    // Tests that this process can read the file, not merely that it exists.
    if (access(p, R_OK) == 0) return p;
  }
  return "";
}

base::Clock::time_point DeadlineFrom(const base::Context& ctx, Duration timeout) {
  // The largest time point stands for no deadline and remains when neither source sets one;
  // otherwise the earlier of the two wins.
  auto d = base::Clock::time_point::max();
  if (timeout > Duration::zero()) d = base::Clock::now() + timeout;
  if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
  return d;
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty value counts as unset.
  return v && *v ? v : fallback;
}

}  // namespace sqldb::internal
