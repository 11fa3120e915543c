/*
 * Turns the file names an MMS row carries into attachments on a message. ProcessMMS collects the
 * non-blank names; for each one ResolveMMSFile follows symbolic links and picks the allowed
 * directory holding the result, then ReadFile opens that path again beneath the same directory,
 * checks the open descriptor, reads the bytes and types them by content. Resolving has to come
 * first, because ReadFile refuses links instead of following them. Failures travel back as error
 * values that gain a prefix on the way up, and the message changes only once the last file has
 * succeeded.
 */
#include "agentx/fieldmap/mms.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agentx/fieldmap/sniff.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::fieldmap {
namespace {

// Written in the normalised spelling, because IsAllowedMMSType compares whole strings.
constexpr std::string_view kDefaultAllowedTypes[] = {"image/jpeg", "image/png", "image/gif", "image/bmp"};

// Go's "%w": the message carries the cause's text and keeps the cause.
base::Error WrapCause(std::string_view prefix, const base::Error& cause) {
  return base::Error::WithCause(fmt::format("{}{}", prefix, cause.Message()), cause);
}

// filepath.Abs: relative paths are taken from the working directory.
base::Result<std::string> Abs(std::string_view path) {
  if (base::IsAbs(path)) return base::Clean(path);
  char buf[PATH_MAX];
  // Fails when the working directory was removed or its path does not fit into buf.
  if (getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::PathError("getwd", ".", errno));
  return base::Join({buf, path});
}

// filepath.EvalSymlinks of an absolute, clean path; every element must exist.
base::Result<std::string> EvalSymlinks(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free and not delete.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  // Named "lstat" whichever step of realpath failed; a missing file reads "lstat /x/gone.png: no
  // such file or directory".
  if (!real) return base::Fail(base::PathError("lstat", path, errno));
  return std::string(real.get());
}

// Owns one descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same number twice, and by then the number may belong to another file. A negative
// value is accepted, so a failed open can be wrapped first and tested through get() afterwards.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until end of file or `cap` bytes, whichever comes first. The buffer
// starts at the size the metadata announced, so a file that does not grow
// is read into one allocation, and never grows past `cap`.
base::Result<std::string> ReadBounded(int fd, const std::string& path, size_t expected, size_t cap) {
  std::string buf;
  // The extra byte lets end of file be seen without growing the buffer: for a 10-byte file the
  // first read fills 10 of 11 bytes and the second asks for 1 and gets 0.
  buf.resize(std::min(expected + 1, cap));
  size_t total = 0;
  while (total < cap) {
    // Reached only when the file has outgrown the announced size. With 11 bytes full and a cap of
    // 101, the new size is min(max(22, 4096), 101) = 101. Since total is below cap here, the
    // buffer really gains room; a zero-length read would otherwise look like end of file.
    if (total == buf.size()) buf.resize(std::min(std::max<size_t>(buf.size() * 2, 4096), cap));
    ssize_t n = read(fd, buf.data() + total, buf.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  // Drops the unused tail, which resize had filled with zero bytes.
  buf.resize(total);
  return buf;
}

// Opens `path` for reading beneath the directory `dir`, refusing every
// symbolic link on the way and any step out of `dir`: whatever happened to
// the names since `path` was resolved, the file opened lies inside `dir`.
base::Result<int> OpenBeneath(const std::string& dir, const std::string& path) {
  base::Result<std::string> rel = base::Rel(dir, path);
  // Refuses a path that leaves `dir` by name alone. EXDEV is also what the kernel reports for a
  // step out under RESOLVE_BENEATH, so both refusals read alike. A file called "..a.png" still
  // passes, since only ".." as a whole element is refused.
  if (!rel || *rel == ".." || rel->starts_with("../") || base::IsAbs(*rel)) {
    return base::Fail(base::PathError("open", path, EXDEV));
  }
  // O_PATH is enough for a starting point of the lookup and needs no read permission on the
  // directory.
  FileDescriptor dirfd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return base::Fail(base::PathError("open", path, errno));
  // Zeroed as a whole: openat2 rejects a non-zero mode when no file is being created.
  open_how how{};
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so ReadFile can refuse it
  // by type; O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // RESOLVE_NO_SYMLINKS covers every element of the path, where O_NOFOLLOW would cover only the
  // last. A link met on the way fails with ELOOP.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  // EAGAIN means the kernel could not rule out an escape while names were being renamed or mounted
  // at the same time; like EINTR, it is worth another try.
  do {
    fd = syscall(SYS_openat2, dirfd.get(), rel->c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  // The caller now owns the descriptor and has to close it.
  return static_cast<int>(fd);
}

}  // namespace

std::string NormalizeMIMEType(std::string_view text) {
  std::string t = base::ToLowerASCII(base::TrimSpace(text));
  // The cut comes before the alias checks, and the second trim removes the blank left in front of
  // the semicolon: " jpg ; q=1" becomes "jpg" and then "image/jpeg".
  if (size_t semi = t.find(';'); semi != std::string::npos) {
    t = std::string(base::TrimSpace(std::string_view(t).substr(0, semi)));
  }
  if (t == "jpg" || t == "jpeg" || t == ".jpg" || t == ".jpeg" || t == "image/jpg") return "image/jpeg";
  if (t == "png" || t == ".png") return "image/png";
  if (t == "gif" || t == ".gif") return "image/gif";
  if (t == "bmp" || t == ".bmp" || t == "image/x-ms-bmp") return "image/bmp";
  // Other types pass through in lower case, so a configuration can allow "image/webp" although it
  // is no alias here.
  return t;
}

std::optional<std::string_view> MimeToMtype(std::string_view content_type, std::string_view ext) {
  std::string type = NormalizeMIMEType(content_type);
  // The returned views point at string literals and so outlive the local `type`.
  if (type == "image/jpeg") return "21";
  if (type == "image/gif") return "22";
  if (type == "image/png") return "23";
  if (type == "image/bmp") return "24";
  // Reached only when the content type has no code of its own: "image/webp" with ".JPG" gives
  // "21".
  std::string e = base::ToLowerASCII(ext);
  if (e == ".jpg" || e == ".jpeg") return "21";
  if (e == ".gif") return "22";
  if (e == ".png") return "23";
  if (e == ".bmp") return "24";
  return std::nullopt;
}

// Compares whole path elements, not text prefixes: seen from "/data/mms", "/data/mms2/a.png" is
// "../mms2/a.png" and is outside. No link is followed here, so both arguments have to be resolved
// beforehand.
bool PathWithinBase(std::string_view path, std::string_view dir) {
  base::Result<std::string> rel = base::Rel(dir, path);
  if (!rel) return false;
  if (*rel == ".") return true;
  if (*rel == ".." || rel->starts_with("../")) return false;
  return !base::IsAbs(*rel);
}

// Zero or negative limits count as not set. max_file_bytes wins over max_file_size: 50 and 100
// give 50, 0 and 100 give 100, and with neither the default applies.
AttachmentLoader::AttachmentLoader(const config::MMSConfig& cfg, base::log::Logger logger)
    : file_base_path_(cfg.file_base_path),
      allowed_base_dirs_(cfg.allowed_base_dirs),
      max_files_(cfg.max_files > 0 ? cfg.max_files : kDefaultMaxMMSFiles),
      max_file_bytes_(cfg.max_file_bytes > 0  ? cfg.max_file_bytes
                      : cfg.max_file_size > 0 ? cfg.max_file_size
                                              : kDefaultMaxMMSFileBytes),
      logger_(std::move(logger)) {
  if (cfg.allowed_types.empty()) {
    allowed_types_.assign(std::begin(kDefaultAllowedTypes), std::end(kDefaultAllowedTypes));
  } else {
    // Normalised once here, so " .PNG " in the configuration matches the "image/png" found in a
    // file.
    for (const std::string& t : cfg.allowed_types) allowed_types_.push_back(NormalizeMIMEType(t));
  }
}

bool AttachmentLoader::IsAllowedMMSType(std::string_view normalized_type) const {
  return std::find(allowed_types_.begin(), allowed_types_.end(), normalized_type) != allowed_types_.end();
}

std::vector<std::string> AttachmentLoader::AllowedMMSBaseDirs() const {
  std::vector<std::string> dirs;
  // An entry that is blank or cannot be made absolute is skipped without an error, so the
  // remaining directories still count.
  auto add = [&dirs](std::string_view entry) {
    std::string_view trimmed = base::TrimSpace(entry);
    if (trimmed.empty()) return;
    base::Result<std::string> abs = Abs(trimmed);
    if (!abs) return;
    base::Result<std::string> real = EvalSymlinks(*abs);
    // A directory that cannot be resolved, for example because it does not exist yet, stays in the
    // list under its cleaned name.
    std::string dir = real ? std::move(*real) : std::move(*abs);
    // The whole file system is never an attachment directory, also not
    // through a link that leads to it.
    if (dir == "/") return;
    // Compared after resolving, so a directory and a link to it count once, at the place of the
    // first.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  for (const std::string& d : allowed_base_dirs_) add(d);
  add(file_base_path_);
  return dirs;
}

base::Result<std::string> AttachmentLoader::ResolveMMSPath(std::string_view name) const {
  base::Result<ResolvedFile> file = ResolveMMSFile(name);
  if (!file) return base::Fail(file.error());
  return std::move(file->path);
}

base::Result<ResolvedFile> AttachmentLoader::ResolveMMSFile(std::string_view name) const {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return base::Fail(base::NewError("파일 경로가 비어 있습니다"));
  std::string path;
  if (trimmed.starts_with('/')) {
    path = trimmed;
  } else {
    std::string_view base_path = base::TrimSpace(file_base_path_);
    if (base_path.empty()) {
      return base::Fail(base::NewError("상대 경로에는 mms.file_base_path 설정이 필요합니다"));
    }
    path = base::Join({base_path, trimmed});
  }
  // Dots are removed from the text before links are followed, so ".." drops the element written
  // before it even if that element is a link.
  base::Result<std::string> abs = Abs(path);
  if (!abs) return base::Fail(WrapCause("파일 절대경로 변환 실패: ", abs.error()));
  base::Result<std::string> real = EvalSymlinks(*abs);
  if (!real) return base::Fail(WrapCause("파일 경로 확인 실패: ", real.error()));

  // Looked up only after the file was resolved, so a missing file is reported as missing even when
  // no directory is configured.
  std::vector<std::string> dirs = AllowedMMSBaseDirs();
  if (dirs.empty()) {
    return base::Fail(base::NewError("mms.allowed_base_dirs 또는 mms.file_base_path 설정이 필요합니다"));
  }
  // The first directory that contains the file wins and becomes base_dir, so the configured order
  // decides between nested directories.
  for (const std::string& dir : dirs) {
    if (PathWithinBase(*real, dir)) return ResolvedFile{std::move(*real), dir};
  }
  return base::Fail(base::Errorf("허용된 MMS 디렉터리 밖의 파일입니다: {}", *real));
}

base::Result<LoadedFile> AttachmentLoader::ReadFile(const ResolvedFile& file) const {
  // The name comes from a customer row and the agent may run as root: the
  // file is opened beneath its allowed directory without following links,
  // and everything below is checked on the descriptor, never on the name.
  const std::string& resolved = file.path;
  base::Result<int> opened = OpenBeneath(file.base_dir, resolved);
  if (!opened) return base::Fail(WrapCause("파일 열기 실패: ", opened.error()));
  FileDescriptor fd(*opened);

  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    return base::Fail(WrapCause("파일 stat 실패: ", base::PathError("stat", resolved, errno)));
  }
  // A directory can be opened read-only like a file, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return base::Fail(base::NewError("디렉터리는 MMS 첨부로 사용할 수 없습니다"));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::NewError("일반 파일이 아니므로 MMS 첨부로 사용할 수 없습니다"));
  }
  if (st.st_nlink > 1) {
    return base::Fail(base::NewError("하드 링크가 여러 개인 파일은 MMS 첨부로 사용할 수 없습니다"));
  }
  if (st.st_size <= 0) return base::Fail(base::NewError("빈 파일은 MMS 첨부로 사용할 수 없습니다"));
  // Refuses by the announced size before anything is read.
  if (st.st_size > max_file_bytes_) {
    return base::Fail(base::Errorf("파일 크기 초과: {}/{} bytes", static_cast<int64_t>(st.st_size), max_file_bytes_));
  }

  // Asks for one byte more than the limit, so a file that grew after fstat is noticed: with a
  // limit of 64 the cap is 65, and 65 bytes read mean too large.
  base::Result<std::string> data =
      ReadBounded(fd.get(), resolved, static_cast<size_t>(st.st_size), static_cast<size_t>(max_file_bytes_) + 1);
  if (!data) return base::Fail(WrapCause("파일 읽기 실패: ", data.error()));
  if (static_cast<int64_t>(data->size()) > max_file_bytes_) {
    return base::Fail(base::Errorf("파일 크기 초과: {}/{} bytes", data->size(), max_file_bytes_));
  }

  std::string type = NormalizeMIMEType(DetectContentType(*data));
  if (!IsAllowedMMSType(type)) return base::Fail(base::Errorf("허용되지 않은 MMS 파일 형식: {}", type));
  // The extension matters only for an allowed type without a code: webp content named "w.jpg" gets
  // "21", while "w.webp" fails.
  std::optional<std::string_view> mtype = MimeToMtype(type, base::Ext(resolved));
  if (!mtype) return base::Fail(base::Errorf("지원하지 않는 MMS mtype: {}", type));
  return LoadedFile{std::move(*data), std::string(*mtype), std::move(type)};
}

base::Status AttachmentLoader::ProcessMMS(const Row& row, const FileColumns& columns,
                                          kvel::v1::CanonicalMessage* msg) const {
  struct FileRef {
    int index;  // 1..5
    std::string_view path;
  };
  std::vector<FileRef> refs;
  // Counted apart from refs to tell a missing field mapping from a row whose mapped columns are
  // blank.
  int mapped = 0;
  for (int i = 0; i < kMMSFileFields; ++i) {
    if (!columns[i]) continue;
    ++mapped;
    std::string_view path = base::TrimSpace(row.Text(*columns[i]));
    if (!path.empty()) refs.push_back({i + 1, path});
  }
  if (mapped == 0) {
    return base::Fail(base::NewError("MMS 첨부 필드 없음: field_map에 file_name1~5 매핑 필요"));
  }
  if (refs.empty()) return base::Fail(base::NewError("MMS 첨부 없음: file_name1~5 값이 비어 있습니다"));
  // Checked before a file is touched. Blank columns do not count, so five mapped columns with
  // three names pass a limit of 3.
  if (static_cast<int>(refs.size()) > max_files_) {
    return base::Fail(base::Errorf("MMS 첨부 파일 수 초과: {}/{}", refs.size(), max_files_));
  }

  // Filled on the side, so a failure at a later file leaves msg as it was.
  google::protobuf::RepeatedPtrField<kvel::v1::MediaAttachment> media;
  for (const FileRef& ref : refs) {
    // Names both the field number and the mapped column, as in "file_name2(f2)".
    auto fail = [&](const base::Error& cause) {
      return base::Fail(base::Error::WithCause(
          fmt::format("MMS 첨부 실패: file_name{}({}): {}", ref.index, *columns[ref.index - 1], cause.Message()),
          cause));
    };
    base::Result<ResolvedFile> resolved = ResolveMMSFile(ref.path);
    if (!resolved) return fail(resolved.error());
    base::Result<LoadedFile> file = ReadFile(*resolved);
    if (!file) return fail(file.error());
    // Has to run before the moves below, which take mtype and data out of `file`.
    logger_.Info("MMS 파일 첨부 준비", {{"path", resolved->path},
                                        {"fileIndex", ref.index},
                                        {"size", file->data.size()},
                                        {"contentType", file->content_type},
                                        {"mtype", file->mtype}});
    kvel::v1::MediaAttachment* a = media.Add();
    a->set_mtype(std::move(file->mtype));
    a->set_encoding(2);
    a->set_data(std::move(file->data));
  }
  // Replaces what msg->media held before; the old entries are destroyed together with the local
  // `media`.
  msg->mutable_media()->Swap(&media);
  return base::Ok();
}

}  // namespace agentx::fieldmap
