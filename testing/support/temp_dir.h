// A scratch directory for one test, under TMPDIR.
//
// TempDir creates "$TMPDIR/<prefix>-XXXXXX" (mode 0700) and removes it with
// everything in it when destroyed, so a test binary run with a private
// TMPDIR leaves nothing behind. Owned by one test; not thread-safe to move.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// The directory temporary files go to: $TMPDIR when set and not empty,
// else the system's default.
std::string TempRoot();

class TempDir {
 public:
  // Aborts the test binary when the directory cannot be made: no test can
  // run meaningfully without it.
  explicit TempDir(std::string_view prefix = "kvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // "<path>/<name>".
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace testsupport
