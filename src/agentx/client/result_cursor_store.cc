/*
 * Opens a cursor file into a value in memory and moves both forward together. NewResultCursorStore
 * reads the file once; after that Load answers from memory, and Store compares, writes and updates
 * under one lock, so a reader never sees a value that has not been written. Store and Flush refuse
 * a context that has already ended before doing anything else.
 */
#include "agentx/client/result_cursor_store.h"

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"

namespace agentx::client {

bool ParseInt64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    int d = ch - '0';
    // The division truncates towards zero, which makes this the exact bound: with v at
    // -922337203685477580 a digit 8 still fits as INT64_MIN, while 9 moves the bound to
    // -922337203685477579 and is refused before the multiplication can overflow.
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    // 9223372036854775808 without a minus ends here; negating it would overflow.
    if (v == kMin) return false;
    v = -v;
  }
  *out = v;
  return true;
}

base::Result<std::shared_ptr<ResultCursorStore>> NewResultCursorStore(const std::string& raw_path,
                                                                      base::FileSystem* fs) {
  std::string path(base::TrimSpace(raw_path));
  if (path.empty()) return base::Fail(base::NewError("result cursor path 비어있음"));
  if (auto st = base::MkdirAll(base::DirOf(path), 0700); !st) return base::Fail(st.error());
  int64_t cursor = 0;
  auto content = base::ReadFile(path);
  if (!content) {
    if (base::ErrnoOf(content.error()) != ENOENT) return base::Fail(content.error());
  } else {
    std::string_view text = base::TrimSpace(*content);
    if (!ParseInt64(text, &cursor) || cursor < 0) return base::Fail(base::NewError("result cursor 손상"));
  }
  return std::shared_ptr<ResultCursorStore>(new ResultCursorStore(std::move(path), cursor, fs));
}

int64_t ResultCursorStore::Load() const {
  std::lock_guard lk(mu_);
  return cursor_;
}

base::Status ResultCursorStore::Store(const base::Context& ctx, int64_t cursor) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::lock_guard lk(mu_);
  if (cursor <= cursor_) return base::Ok();
  base::FileSystem& fs = fs_ != nullptr ? *fs_ : base::DefaultFileSystem();
  if (auto st = base::WriteFileAtomic(fs, path_, fmt::format("{}\n", cursor), 0600); !st) return st;
  // Only after the write succeeded, so that a failed value can be retried.
  cursor_ = cursor;
  return base::Ok();
}

base::Status ResultCursorStore::Flush(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

}  // namespace agentx::client
