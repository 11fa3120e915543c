// Replacing a file by name without ever writing through what stands there.
//
// ReplaceFile writes `data` to a new file created exclusively, without
// following links, under a random hidden name in the target's directory,
// gives it its final owner and mode while nobody else can open it yet, syncs
// it and renames it over `path`, then syncs the directory. A symbolic link
// at `path` is replaced, never followed; an existing file is never opened
// for writing, so a hard link elsewhere keeps its old content. An existing
// directory, device, FIFO or socket at `path` is refused. On failure the
// temporary file is removed and `path` is left as it was. Error texts name
// `path` and the errno text, never the data.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct ReplaceOptions {
  // Mode of the file when nothing (or a symbolic link) stood at the path.
  mode_t new_mode = 0600;
  // When a regular file stood there: keep its owner and group, and its
  // permission bits masked by `keep_mask`. When its owner or group cannot be
  // kept (a caller without the right to give files away), the new file keeps
  // only the owner's bits, so no other account gains access.
  bool keep_existing = false;
  mode_t keep_mask = 0770;
};

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

// A fresh name for a temporary file beside `path`: "<dir>/.<base>.tmp-<16
// random hex digits>". Create it with O_CREAT | O_EXCL | O_NOFOLLOW so that
// nothing planted in the directory is ever opened through it.
Result<std::string> TempSiblingName(const std::string& path);

}  // namespace base
