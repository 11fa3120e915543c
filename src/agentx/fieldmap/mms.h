// MMS attachments: the image files an MMS row names, resolved inside the
// directories the configuration allows, read within the size limit and typed
// by their content.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/fieldmap/row.h"
#include "base/error.h"
#include "base/log.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::fieldmap {

inline constexpr int kDefaultMaxMMSFiles = 3;
inline constexpr int64_t kDefaultMaxMMSFileBytes = 2097152;  // 2 MiB
inline constexpr int kMMSFileFields = 5;                     // file_name1 .. file_name5

// Lower-cased, trimmed, parameters (";" on) cut off, and the usual aliases
// of the four image types ("jpg", ".png", "image/x-ms-bmp", ...) mapped to
// their standard names.
std::string NormalizeMIMEType(std::string_view text);

// The gateway's attachment type code ("21" to "24" for JPEG, GIF, PNG and
// BMP). The content type decides first, the extension (".jpg", case
// ignored) second; nullopt when neither names one of the four.
std::optional<std::string_view> MimeToMtype(std::string_view content_type, std::string_view ext);

// Whether the resolved absolute `path` lies in (or is) the directory `dir`.
bool PathWithinBase(std::string_view path, std::string_view dir);

// One file read for an attachment.
struct LoadedFile {
  std::string data;
  std::string mtype;         // "21".."24"
  std::string content_type;  // normalised
};

// A row's file name resolved: the path (symbolic links followed) and the
// allowed directory it was found in, beneath which it is then opened.
struct ResolvedFile {
  std::string path;
  std::string base_dir;
};

// Loads the attachments of MMS rows with the `mms` settings of one source
// profile. Immutable after construction and safe to use from several row
// workers at once; it keeps no state between rows.
class AttachmentLoader {
 public:
  // The columns mapped to file_name1..file_name5; nullopt where unmapped.
  using FileColumns = std::array<std::optional<std::string>, kMMSFileFields>;

  AttachmentLoader(const config::MMSConfig& cfg, base::log::Logger logger);

  // Resolves and reads every file the row names, in file order, and puts
  // them into msg->media. On an error msg->media is left untouched.
  base::Status ProcessMMS(const Row& row, const FileColumns& columns, kvel::v1::CanonicalMessage* msg) const;

  // The row's file name as a resolved absolute path (symbolic links
  // followed) inside one of the allowed directories.
  base::Result<std::string> ResolveMMSPath(std::string_view name) const;
  // The same with the allowed directory that accepted it.
  base::Result<ResolvedFile> ResolveMMSFile(std::string_view name) const;

  // Reads a resolved file: opened again beneath its allowed directory
  // without following any symbolic link (so a directory swapped for a link
  // after the name was resolved cannot lead outside), then checked on the
  // open descriptor: a regular file with a single link (a hard link may
  // name a file outside), within the size limit, whose content type is
  // allowed and has a type code. A FIFO or device is never waited on.
  base::Result<LoadedFile> ReadFile(const ResolvedFile& file) const;

  // allowed_base_dirs in order, then file_base_path: trimmed, made absolute,
  // symbolic links resolved where possible, without repeats. Resolved on
  // every call so that a retargeted directory link takes effect.
  std::vector<std::string> AllowedMMSBaseDirs() const;

  // Whether allowed_types (or the four image types when it is empty)
  // accepts the normalised content type.
  bool IsAllowedMMSType(std::string_view normalized_type) const;

  int MaxFiles() const { return max_files_; }
  int64_t MaxFileBytes() const { return max_file_bytes_; }

 private:
  std::string file_base_path_;
  std::vector<std::string> allowed_base_dirs_;
  std::vector<std::string> allowed_types_;  // normalised
  int max_files_;
  int64_t max_file_bytes_;
  base::log::Logger logger_;
};

}  // namespace agentx::fieldmap
