#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "agentx/release/archive_reader.h"
#include "agentx/release/read_limited.h"
#include "base/text.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;

constexpr size_t kBlock = 512;
// Extended headers (PAX records, GNU long names) are read whole; one that
// claims more than this is refused before anything is allocated.
constexpr int64_t kMaxExtendedHeader = 1 << 20;
// All extended headers of one archive together: real archivers write a few
// hundred bytes per member.
constexpr int64_t kMaxArchiveMetadata = 1 << 20;

const Error& ErrTarHeader() {
  static const Error e("archive/tar: invalid tar header");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}

// Decompresses exactly one gzip member from memory, on demand, straight into
// the caller's buffers. zlib stops at the end of the first member, so
// anything after it stays unread for the trailing check.
class GzipMember {
 public:
  explicit GzipMember(std::string_view data) : data_(data) {
    // 15 + 16: gzip wrapper only, largest window.
    ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = 0;
  }
  ~GzipMember() {
    if (ok_) inflateEnd(&zs_);
  }
  GzipMember(const GzipMember&) = delete;
  GzipMember& operator=(const GzipMember&) = delete;

  // Fills up to n bytes; fewer only at the member's end. A damaged stream,
  // a bad header or a CRC/length mismatch in the trailer is an error.
  base::Result<size_t> Read(char* dst, size_t n) {
    if (!ok_) return Fail(Error("gzip: cannot initialise decompressor"));
    size_t got = 0;
    while (got < n && !ended_) {
      if (zs_.avail_in == 0) {
        size_t left = data_.size() - consumed_;
        if (left == 0) return Fail(ErrUnexpectedEOF());
        uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data() + consumed_));
        zs_.avail_in = chunk;
        consumed_ += chunk;
      }
      size_t want = std::min<size_t>(n - got, 1u << 30);
      zs_.next_out = reinterpret_cast<Bytef*>(dst + got);
      zs_.avail_out = static_cast<uInt>(want);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      got += want - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR) {
        // No progress possible: input exhausted (handled above) or output full.
        if (zs_.avail_in != 0 && zs_.avail_out != 0) return Fail(Error("gzip: stalled stream"));
      } else if (rc != Z_OK) {
        return Fail(base::Errorf("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data"));
      }
    }
    return got;
  }

  // Compressed bytes after the end of the member.
  size_t Trailing() const { return ended_ ? zs_.avail_in + (data_.size() - consumed_) : 0; }

 private:
  std::string_view data_;
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
  size_t consumed_ = 0;
};

// Reads a whole block; nullopt (no error) when the data ends exactly at the
// block boundary.
base::Result<bool> ReadBlock(GzipMember& gz, char* block) {
  auto got = gz.Read(block, kBlock);
  if (!got) return Fail(got.error());
  if (*got == 0) return false;
  if (*got != kBlock) return Fail(ErrUnexpectedEOF());
  return true;
}

bool AllZero(const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// An octal field (NUL/space padded) or a base-256 number; nullopt if bad.
std::optional<int64_t> ParseNumeric(const char* f, size_t n) {
  if (n > 0 && (static_cast<unsigned char>(f[0]) & 0x80)) {
    // Base-256: refuse negatives and anything beyond 63 bits.
    if (static_cast<unsigned char>(f[0]) & 0x40) return std::nullopt;
    uint64_t v = static_cast<unsigned char>(f[0]) & 0x7F;
    for (size_t i = 1; i < n; ++i) {
      if (v >> 55) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return static_cast<int64_t>(v);
  }
  size_t i = 0;
  while (i < n && (f[i] == ' ' || f[i] == '\0')) ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(f[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  if (!any) return int64_t{0};
  return static_cast<int64_t>(v);
}

bool ChecksumOK(const char* h) {
  auto stored = ParseNumeric(h + 148, 8);
  if (!stored) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : h[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

std::string CString(const char* f, size_t n) {
  size_t len = 0;
  while (len < n && f[len] != '\0') ++len;
  return std::string(f, len);
}

// PAX records "<len> <key>=<value>\n".
base::Result<std::vector<std::pair<std::string, std::string>>> ParsePax(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    size_t sp = body.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 19) return Fail(ErrTarHeader());
    uint64_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (body[i] < '0' || body[i] > '9') return Fail(ErrTarHeader());
      len = len * 10 + static_cast<uint64_t>(body[i] - '0');
    }
    if (len <= sp + 1 || len > body.size() || body[len - 1] != '\n') return Fail(ErrTarHeader());
    std::string_view rec = body.substr(sp + 1, len - sp - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return Fail(ErrTarHeader());
    out.emplace_back(std::string(rec.substr(0, eq)), std::string(rec.substr(eq + 1)));
    body.remove_prefix(len);
  }
  return out;
}

bool ContainsSparse(std::string_view key) {
  std::string lower = base::ToLowerASCII(key);
  return lower.find("sparse") != std::string::npos;
}

// Reads `size` bytes of entry data (bounded by `limit`) and skips the
// padding to the block size. Data that ends early is an unexpected EOF.
base::Result<std::string> ReadEntryData(GzipMember& gz, int64_t size, int64_t limit) {
  uint64_t remaining = static_cast<uint64_t>(size);
  auto data = ReadLimited(
      [&](char* dst, size_t n) -> base::Result<size_t> {
        if (remaining == 0) return size_t{0};
        n = static_cast<size_t>(std::min<uint64_t>(n, remaining));
        auto got = gz.Read(dst, n);
        if (!got) return got;
        if (*got != n) return Fail(ErrUnexpectedEOF());
        remaining -= n;
        return n;
      },
      limit, static_cast<uint64_t>(size));
  if (!data) return Fail(data.error());
  size_t pad = (kBlock - static_cast<size_t>(size) % kBlock) % kBlock;
  if (pad > 0 && data->size() == static_cast<size_t>(size)) {
    char skip[kBlock];
    auto got = gz.Read(skip, pad);
    if (!got) return Fail(got.error());
    if (*got != pad) return Fail(ErrUnexpectedEOF());
  }
  return data;
}

}  // namespace

base::Result<ArchiveMembers> ReadTarGzip(std::string_view archive, const ArchiveLimits& limits) {
  GzipMember gz(archive);
  ArchiveMembers members;
  MemberNameMap names;
  int64_t total = 0;
  const int64_t compressed = static_cast<int64_t>(archive.size());
  char h[kBlock];

  std::vector<std::pair<std::string, std::string>> pax;
  std::optional<std::string> long_name;
  bool had_extended = false;
  // Extended headers are bounded by kind (at most one of each in front of an
  // entry, so their count follows max_files) and by bytes (per archive, and
  // counted with the members against the total and the expansion ratio).
  std::string kinds_seen;
  int64_t metadata = 0;
  while (true) {
    auto more = ReadBlock(gz, h);
    if (!more) return Fail(more.error());
    if (!*more) {
      if (had_extended) return Fail(ErrUnexpectedEOF());
      break;  // the data ended at an entry boundary
    }
    if (AllZero(h, kBlock)) {
      auto second = ReadBlock(gz, h);
      if (!second) return Fail(second.error());
      if (*second && !AllZero(h, kBlock)) return Fail(ErrTarHeader());
      if (had_extended) return Fail(ErrUnexpectedEOF());
      break;
    }
    if (!ChecksumOK(h)) return Fail(ErrTarHeader());
    auto size = ParseNumeric(h + 124, 12);
    if (!size) return Fail(ErrTarHeader());
    const char type = h[156];

    if (type == 'x' || type == 'L' || type == 'K') {
      // Describes the next entry; read it whole, within a fixed bound.
      if (*size > kMaxExtendedHeader) return Fail(Error("archive/tar: extended header too large"));
      if (kinds_seen.find(type) != std::string::npos) return Fail(Error("TAR metadata exceeds limits"));
      kinds_seen += type;
      metadata += *size;
      if (metadata > kMaxArchiveMetadata) return Fail(Error("TAR metadata exceeds limits"));
      total += *size;
      if (total > limits.max_total_bytes || total / compressed > limits.max_compression_ratio) {
        return Fail(Error("TAR exceeds limits"));
      }
      auto body = ReadEntryData(gz, *size, kMaxExtendedHeader);
      if (!body) return Fail(body.error());
      if (body->size() != static_cast<size_t>(*size)) return Fail(ErrUnexpectedEOF());
      had_extended = true;
      if (type == 'x') {
        auto recs = ParsePax(*body);
        if (!recs) return Fail(recs.error());
        pax.insert(pax.end(), recs->begin(), recs->end());
      } else if (type == 'L') {
        long_name = CString(body->data(), body->size());
      }
      continue;
    }

    // A real entry, with whatever extended headers came before it.
    std::string name = CString(h, 100);
    // Only the POSIX form has a name prefix; GNU headers keep times there.
    if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
      std::string prefix = CString(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (long_name) name = *long_name;
    bool sparse = false;
    int64_t entry_size = *size;
    for (const auto& [k, v] : pax) {
      if (ContainsSparse(k)) sparse = true;
      if (k == "path") name = v;
      if (k == "size") {
        bool decimal = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos && v.size() <= 18;
        if (!decimal) return Fail(ErrTarHeader());
        entry_size = std::stoll(v);
      }
    }
    pax.clear();
    long_name.reset();
    had_extended = false;
    kinds_seen.clear();

    if (static_cast<int64_t>(members.size()) >= limits.max_files) return Fail(Error("too many archive members"));
    // An old-style entry (type NUL) whose name ends in "/" is a directory.
    if ((type != '0' && type != '\0') || (type == '\0' && name.ends_with('/'))) {
      return Fail(Error("non-regular TAR member"));
    }
    if (sparse) return Fail(Error("sparse TAR member"));
    if (auto st = ValidateMemberName(name, limits, names); !st) return Fail(st.error());
    if (entry_size < 0 || entry_size > limits.max_file_bytes) return Fail(Error("TAR member exceeds limit"));
    total += entry_size;
    if (total > limits.max_total_bytes || total / compressed > limits.max_compression_ratio) {
      return Fail(Error("TAR exceeds limits"));
    }
    auto data = ReadEntryData(gz, entry_size, limits.max_file_bytes);
    if (!data) return Fail(data.error());
    if (data->size() != static_cast<size_t>(entry_size)) return Fail(Error("TAR size mismatch"));
    members.emplace(std::move(name), std::move(*data));
  }

  // The decompressed stream must end right here.
  char extra;
  auto got = gz.Read(&extra, 1);
  if (!got) return Fail(got.error());
  if (*got != 0) return Fail(Error("logical trailing data after TAR end"));
  if (gz.Trailing() != 0) return Fail(Error("trailing TAR gzip data"));
  return members;
}

}  // namespace agentx::release
