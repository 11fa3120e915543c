// ResultCursorStore: the result cursor on disk. Every report up to this
// cursor has been applied and acknowledged, and each Auth sends it, so the
// gateway replays only what lies beyond; it must never get ahead of what was
// really applied.
//
// On disk: a single line, the decimal value and "\n". A new value is written
// to "<path>.tmp" (mode 0600), synced, renamed over the file and the
// directory synced, so a crash leaves either the old or the new value. The
// directory is made private (0700) when it has to be created.
//
// Thread-safe; the FileSystem seam, if given, must outlive the store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace agentx::client {

class ResultCursorStore {
 public:
  ResultCursorStore(const ResultCursorStore&) = delete;
  ResultCursorStore& operator=(const ResultCursorStore&) = delete;

  int64_t Load() const;
  // Stores `cursor` durably. A value at or below the current one is a
  // success that writes nothing: the file only ever moves forward.
  base::Status Store(const base::Context& ctx, int64_t cursor);
  // Nothing to do: a Store that succeeded is on disk already.
  base::Status Flush(const base::Context& ctx);
  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<ResultCursorStore>> NewResultCursorStore(const std::string&, base::FileSystem*);
  ResultCursorStore(std::string path, int64_t cursor, base::FileSystem* fs)
      : path_(std::move(path)), cursor_(cursor), fs_(fs) {}

  const std::string path_;
  mutable std::mutex mu_;  // held across the whole file update
  int64_t cursor_;
  base::FileSystem* fs_;  // nullptr: base::DefaultFileSystem()
};

// Opens the cursor file at `path` (blanks around it ignored), creating its
// directory. No file yet reads as 0 and creates nothing; content that is not
// a non-negative decimal is "result cursor 손상"; any other read failure is
// returned as it is.
base::Result<std::shared_ptr<ResultCursorStore>> NewResultCursorStore(const std::string& path,
                                                                      base::FileSystem* fs = nullptr);

// Go's strconv.ParseInt(s, 10, 64) acceptance: an optional sign, then one or
// more decimal digits, within int64.
bool ParseInt64(std::string_view s, int64_t* out);

}  // namespace agentx::client
