/*
 * Provides bounded file reading, digests, durable replacement of files and the handling of
 * credential JSON for the installer. Readers check a path with lstat, open it without following a
 * final link and count the bytes again, because the file may change between check and read.
 * Writers fill a .part file beside the target, sync it, rename it over the target and then sync
 * the directory, so a reader of the target sees either the old or the new content. CopyNativeExact
 * joins the two halves; no state is kept between calls.
 */
#include "agentx/installer/native_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "agentx/durable/secret.h"
#include "agentx/installer/hexdigest.h"
#include "agentx/release/canonical_json.h"
#include "base/files.h"
#include "base/path.h"

namespace agentx::installer {
namespace {

base::Error PathErr(std::string_view op, std::string_view path, int err) { return base::PathError(op, path, err); }

// Closes the descriptor when the scope ends. Release gives it up first, so that a caller can close
// it and check the result without a second close hitting a number that was reused meanwhile.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Writes the high half of a byte first: 0x3f gives index 3 and then 15, hence "3f".
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// Raw SHA-256 of a file's content, reading at most max + 1 bytes.
base::Result<std::string> RawDigest(const std::string& path, int64_t max) {
  auto st = RequireNativeRegular(path, max);
  if (!st) return base::Fail(st.error());
  // The lstat check saw the path earlier; O_NOFOLLOW makes the open fail if a link has taken its
  // place since.
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return base::Fail(PathErr("open", path, errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buf(1 << 16, '\0');
  int64_t total = 0;
  while (total <= max) {
    const ssize_t got = ::read(f.fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, because freeing the digest context may change errno.
      const int e = errno;
      EVP_MD_CTX_free(ctx);
      return base::Fail(PathErr("read", path, e));
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(got));
    total += got;
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  // Catches a file that grew after the size check. With max 10, an 11-byte read ends the loop with
  // total 11 and the digest is discarded.
  if (total > max) return base::Fail(base::NewError("unsafe or oversized native file"));
  return std::string(reinterpret_cast<char*>(md), 32);
}

// A write may take just part of the data, so off advances by what was accepted, and an interrupted
// call is repeated. On failure the file is left partly written for the caller to deal with.
base::Status WriteAllFd(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathErr("write", path, errno));
    }
    off += static_cast<size_t>(w);
  }
  return base::Ok();
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, 32);
}

std::string HexEncode(std::string_view bytes) {
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Paths are compared after cleaning, so two spellings of one path give one entry. The sort makes
// the result independent of the input order.
std::vector<std::string> UniqueNativePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string c = base::Clean(p);
    if (c == ".") continue;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool SameNativePath(std::string_view a, std::string_view b) { return base::Clean(a) == base::Clean(b); }

// Works on the path text alone and does not resolve links. A relative path of ".." or "../x" is
// outside, while a name that merely begins with two dots, such as "..x", is inside.
bool NativePathWithin(std::string_view base_path, std::string_view target) {
  auto rel = base::Rel(base::Clean(base_path), base::Clean(target));
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../") && !rel->starts_with("/");
}

base::Status EnsureNativeDirectory(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing directory (also one reached through a link, refused below)
  // needs no creation.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (auto s = base::MkdirAll(path, mode); !s) return s;
  }
  // lstat does not follow a link, so a link to a directory passes the check above but is refused
  // here.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::NewError("unsafe native directory"));
  }
  // Sets the mode explicitly, because the umask may have narrowed it at creation and an existing
  // directory may have another one.
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(PathErr("chmod", path, errno));
  return base::Ok();
}

// Refuses links, other non-regular files, empty files and sizes above max; a size equal to max
// passes. The result describes the path at this moment, so readers still have to limit what they
// read.
base::Result<struct stat> RequireNativeRegular(const std::string& path, int64_t max) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(PathErr("lstat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > max) {
    return base::Fail(base::NewError("unsafe or oversized native file"));
  }
  return st;
}

base::Result<std::string> ReadNativeBounded(const std::string& path, int64_t max) {
  auto st = RequireNativeRegular(path, max);
  if (!st) return base::Fail(st.error());
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return base::Fail(PathErr("open", path, errno));
  std::string out;
  // With the room reserved, an unchanged file is appended without reallocation, which would leave
  // copies of its content in freed memory.
  out.reserve(static_cast<size_t>(st->st_size));
  std::string buf(1 << 16, '\0');
  while (static_cast<int64_t>(out.size()) <= max) {
    // Asks for no more than max + 1 bytes in total: with max 10, an eleventh byte is enough to
    // show that the file is too long.
    const size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(max + 1) - out.size());
    const ssize_t got = ::read(f.fd, buf.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::NewError("read bounded native file"));
    }
    if (got == 0) break;
    out.append(buf.data(), static_cast<size_t>(got));
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  if (static_cast<int64_t>(out.size()) > max) {
    ZeroString(&out);
    return base::Fail(base::NewError("read bounded native file"));
  }
  return out;
}

base::Result<std::string> DigestNativeFile(const std::string& path, int64_t max) {
  auto raw = RawDigest(path, max);
  if (!raw) return base::Fail(raw.error());
  return Hex(reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
}

// Hashes the 32 raw digest bytes, not their hex text, so the result differs from DigestNativeFile
// for the same file and the two must not be compared.
base::Result<std::string> NativeRegularSecurityDigest(const std::string& path) {
  auto raw = RawDigest(path, kNativeFileMax);
  if (!raw) return base::Fail(raw.error());
  return Sha256Hex(*raw);
}

// Holds the whole source in memory and gives the copy the requested mode, not the source's. An
// empty source is refused by the read.
base::Status CopyNativeExact(const std::string& src, const std::string& dst, mode_t mode) {
  auto data = ReadNativeBounded(src, kNativeFileMax);
  if (!data) return base::Fail(data.error());
  const std::string dir = base::Dir(dst);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // Just a missing directory is created, with mode 0700; one that already exists keeps its mode.
    if (errno != ENOENT) return base::Fail(PathErr("lstat", dir, errno));
    if (auto s = EnsureNativeDirectory(dir, 0700); !s) return s;
  } else if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::NewError("unsafe native directory"));
  }
  // The name is fixed, so a part file left by an interrupted copy is removed before O_EXCL demands
  // a new one. Two copies to one target must therefore not run at the same time.
  const std::string part = dst + ".part";
  ::unlink(part.c_str());
  FdCloser f{::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode)};
  if (f.fd < 0) return base::Fail(PathErr("open", part, errno));
  if (auto s = WriteAllFd(f.fd, *data, part); !s) return s;
  // The content must be on disk before the rename, or a crash could leave the new name pointing at
  // incomplete data.
  if (::fsync(f.fd) != 0) return base::Fail(PathErr("sync", part, errno));
  if (::close(f.Release()) != 0) return base::Fail(PathErr("close", part, errno));
  // The mode passed to open is narrowed by the umask, so it is set again before the file gets its
  // final name.
  if (::chmod(part.c_str(), mode) != 0) return base::Fail(PathErr("chmod", part, errno));
  if (::rename(part.c_str(), dst.c_str()) != 0) return base::Fail(base::LinkError("rename", part, dst, errno));
  return SyncNativeDirectory(dir);
}

// Replaces path with a file of mode 0600. The directory must already exist, since it is not
// created here.
base::Status WriteNativeProtected(const std::string& path, std::string_view data) {
  if (data.empty() || static_cast<int64_t>(data.size()) > kNativeProtectedMax) {
    return base::Fail(base::NewError("invalid protected native material"));
  }
  const std::string dir = base::Dir(path);
  std::string tmp;
  FdCloser f;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t r = 0;
    // The number just has to make a name clash unlikely; O_EXCL detects one, and the loop then
    // tries another name.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = std::random_device{}();
    tmp = base::Join({dir, ".protected-" + std::to_string(r) + ".part"});
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f.fd >= 0 || errno != EEXIST) break;
  }
  if (f.fd < 0) return base::Fail(PathErr("open", tmp, errno));
  // Wrapped in a function so that each early return still reaches the closing and unlinking below.
  auto run = [&]() -> base::Status {
    // Fixes the mode before the first secret byte is written.
    if (::fchmod(f.fd, 0600) != 0) return base::Fail(PathErr("chmod", tmp, errno));
    if (auto s = WriteAllFd(f.fd, data, tmp); !s) return s;
    if (::fsync(f.fd) != 0) return base::Fail(PathErr("sync", tmp, errno));
    if (::close(f.Release()) != 0) return base::Fail(PathErr("close", tmp, errno));
    if (::chmod(tmp.c_str(), 0600) != 0) return base::Fail(PathErr("chmod", tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(base::LinkError("rename", tmp, path, errno));
    return SyncNativeDirectory(dir);
  };
  base::Status st = run();
  // Still open only if a step before the close failed. After a successful rename the temporary
  // name is gone, so the unlink that follows finds nothing to remove.
  if (f.fd >= 0) ::close(f.Release());
  ::unlink(tmp.c_str());
  return st;
}

// Accepts just the exact canonical bytes of a JSON object, so one envelope has one encoding. The
// callback must copy what it wants to keep, because the document's strings are wiped after it
// returns.
base::Status DecodeExactJSON(std::string_view bytes, const std::function<void(release::ObjectReader&)>& read) {
  auto canonical = release::Canonicalize(bytes);
  if (!canonical || *canonical != bytes) {
    if (canonical) ZeroString(&*canonical);
    return base::Fail(base::NewError("credential envelope is not canonical"));
  }
  ZeroString(&*canonical);
  auto doc = release::DecodeStrict(bytes);
  if (!doc || !doc->is_object()) return base::Fail(base::NewError("invalid credential envelope"));
  release::ObjectReader r(*doc, "installer.provisionalCredentialEnvelope");
  read(r);
  base::Status st = r.Finish();
  // Wipe the strings the parsed document held.
  for (auto& [k, v] : doc->items()) {
    if (v.is_string()) OPENSSL_cleanse(v.get_ref<std::string&>().data(), v.get_ref<std::string&>().size());
  }
  // Replaces the reader's own error with a fixed text, so no detail of the envelope travels in the
  // message.
  if (!st) return base::Fail(base::NewError("invalid credential envelope"));
  return base::Ok();
}

// Takes a Result so that an encoder's return value can be passed straight in; its error is handed
// on unchanged.
base::Result<std::string> CanonicalNativeJSON(const base::Result<std::string>& json) {
  if (!json) return base::Fail(json.error());
  return release::Canonicalize(*json);
}

void ZeroString(std::string* s) {
  if (s != nullptr) durable::WipeString(*s);
}

// A rename changes the directory, so syncing the file alone does not make the new name survive a
// crash.
base::Status SyncNativeDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(PathErr("open", path, errno));
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(PathErr("sync", path, e));
  }
  ::close(fd);
  return base::Ok();
}

base::Status ValidateNativeProtectedFile(const std::string& path) {
  struct stat st {};
  // The mask covers the group and other bits: 0600 and 0400 pass, while 0640 leaves 040 and is
  // refused. With lstat a link is refused too, whatever it points to.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Fail(base::NewError("protected Linux file mode is unsafe"));
  }
  if (st.st_uid != 0) return base::Fail(base::NewError("protected Linux file owner must be root"));
  return base::Ok();
}

}  // namespace agentx::installer
