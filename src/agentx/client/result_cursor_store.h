// The durable result cursor: the position up to which every delivery report
// has been applied and acknowledged. The gateway replays the reports beyond
// it after every handshake, so it must never run ahead of what is applied.
//
// File format: one line, the cursor in decimal followed by "\n". It is
// replaced through a "<path>.tmp" sibling (mode 0600) with file sync, rename
// and directory sync; its directory is created with mode 0700.
//
// Thread-safe. The FileSystem passed in must outlive the store.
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
  // Makes `cursor` durable; a value not above the stored one succeeds
  // without writing, so the file never moves backwards.
  base::Status Store(const base::Context& ctx, int64_t cursor);
  // Every successful Store is already durable.
  base::Status Flush(const base::Context& ctx);
  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<ResultCursorStore>> NewResultCursorStore(const std::string&,
                                                                               base::FileSystem*);
  ResultCursorStore(std::string path, int64_t cursor, base::FileSystem* fs)
      : path_(std::move(path)), cursor_(cursor), fs_(fs) {}

  const std::string path_;
  mutable std::mutex mu_;  // held across the whole file update
  int64_t cursor_;
  base::FileSystem* fs_;  // nullptr: base::DefaultFileSystem()
};

// Opens the cursor at `path` (trimmed): creates its directory, and reads the
// file: missing means 0 (nothing is written yet); an empty, unparsable or
// negative content is "result cursor 손상"; other read errors are returned
// unchanged.
base::Result<std::shared_ptr<ResultCursorStore>> NewResultCursorStore(const std::string& path,
                                                                     base::FileSystem* fs = nullptr);

// Go's strconv.ParseInt(s, 10, 64) acceptance: an optional sign, then one or
// more decimal digits, within int64.
bool ParseInt64(std::string_view s, int64_t* out);

}  // namespace agentx::client
