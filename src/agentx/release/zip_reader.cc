#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "agentx/release/archive_reader.h"
#include "agentx/release/read_limited.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;

constexpr size_t kEOCDSize = 22;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;

const Error& ErrFormat() {
  static const Error e("zip: not a valid zip file");
  return e;
}

uint16_t Le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t Le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(Le16(s, at)) | (static_cast<uint32_t>(Le16(s, at + 2)) << 16);
}

struct CentralEntry {
  std::string name;
  uint16_t made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint32_t external = 0;
  uint64_t local_offset = 0;
};

// The central directory's records, in order; their number must match the
// end record's count.
base::Result<std::vector<CentralEntry>> ReadCentralDirectory(std::string_view zip) {
  const size_t eocd = zip.size() - kEOCDSize;
  const uint16_t total = Le16(zip, eocd + 10);
  const size_t cd_size = Le32(zip, eocd + 12);
  const size_t cd_offset = Le32(zip, eocd + 16);
  std::vector<CentralEntry> out;
  size_t at = cd_offset;
  const size_t end = cd_offset + cd_size;
  while (at + kCentralHeaderSize <= end && Le32(zip, at) == 0x02014b50) {
    CentralEntry e;
    e.made_by = Le16(zip, at + 4);
    e.flags = Le16(zip, at + 8);
    e.method = Le16(zip, at + 10);
    e.crc = Le32(zip, at + 16);
    e.compressed = Le32(zip, at + 20);
    e.uncompressed = Le32(zip, at + 24);
    size_t name_len = Le16(zip, at + 28);
    size_t extra_len = Le16(zip, at + 30);
    size_t comment_len = Le16(zip, at + 32);
    e.external = Le32(zip, at + 38);
    e.local_offset = Le32(zip, at + 42);
    size_t next = at + kCentralHeaderSize + name_len + extra_len + comment_len;
    if (next > end) return Fail(ErrFormat());
    e.name.assign(zip.substr(at + kCentralHeaderSize, name_len));
    out.push_back(std::move(e));
    at = next;
  }
  if (out.size() != total) return Fail(ErrFormat());
  return out;
}

// Whether the entry's attributes mark anything but a regular file: a
// directory, link, device, pipe, socket or other special file. Both
// attribute forms are read whatever host the entry claims to come from: a
// reader that trusts the Unix mode bits (or the MS-DOS ones) would
// otherwise see another kind of file than this one.
bool NonRegular(const CentralEntry& e) {
  if (!e.name.empty() && e.name.back() == '/') return true;
  const uint32_t unix_type = (e.external >> 16) & 0170000;
  if (unix_type != 0 && unix_type != 0100000) return true;
  // MS-DOS/Windows attributes: directory, device, reparse point (a link).
  return (e.external & (0x10 | 0x40 | 0x400)) != 0;
}

// Where an entry's local header starts and where its data (with its data
// descriptor, when it has one) ends.
struct Span {
  size_t begin = 0, end = 0;
};

// The local header must tell the same story as the central directory (flags,
// method, name, CRC-32 and sizes), so that a tool reading local headers sees
// the same archive. With a data descriptor the local CRC-32 and sizes may be
// zero, and the descriptor after the data must match instead.
base::Result<Span> CheckLocalHeader(std::string_view zip, size_t cd_offset, const CentralEntry& e) {
  const size_t lh = e.local_offset;
  if (lh + kLocalHeaderSize > cd_offset || Le32(zip, lh) != 0x04034b50) return Fail(ErrFormat());
  const size_t name_len = Le16(zip, lh + 26);
  const size_t data_at = lh + kLocalHeaderSize + name_len + Le16(zip, lh + 28);
  if (data_at > cd_offset || e.compressed > cd_offset - data_at) return Fail(ErrFormat());
  const Error mismatch("ZIP local header does not match the central directory");
  if (Le16(zip, lh + 6) != e.flags || Le16(zip, lh + 8) != e.method ||
      zip.substr(lh + kLocalHeaderSize, name_len) != e.name) {
    return Fail(mismatch);
  }
  const uint32_t crc = Le32(zip, lh + 14), csize = Le32(zip, lh + 18), usize = Le32(zip, lh + 22);
  size_t end = data_at + e.compressed;
  if ((e.flags & 0x8) == 0) {
    if (crc != e.crc || csize != e.compressed || usize != e.uncompressed) return Fail(mismatch);
    return Span{lh, end};
  }
  auto zero_or_same = [](uint64_t local, uint64_t central) { return local == 0 || local == central; };
  if (!zero_or_same(crc, e.crc) || !zero_or_same(csize, e.compressed) || !zero_or_same(usize, e.uncompressed)) {
    return Fail(mismatch);
  }
  // Data descriptor: an optional signature, then CRC-32 and both sizes.
  size_t at = end;
  if (at + 4 <= cd_offset && Le32(zip, at) == 0x08074b50) at += 4;
  if (at + 12 > cd_offset) return Fail(ErrFormat());
  if (Le32(zip, at) != e.crc || Le32(zip, at + 4) != e.compressed || Le32(zip, at + 8) != e.uncompressed) {
    return Fail(mismatch);
  }
  return Span{lh, at + 12};
}

// The entry's data, inflated when deflated, checked against its declared
// length and CRC-32 while it is read; bounded by `limit`. CheckLocalHeader
// has placed the data before the central directory.
base::Result<std::string> ReadEntry(std::string_view zip, const CentralEntry& e, int64_t limit) {
  if (e.flags & 0x1) return Fail(Error("zip: encrypted entries are not supported"));
  if (e.method != 0 && e.method != 8) return Fail(Error("zip: unsupported compression algorithm"));
  const size_t lh = e.local_offset;
  const size_t data_at = lh + kLocalHeaderSize + Le16(zip, lh + 26) + Le16(zip, lh + 28);
  std::string_view stored = zip.substr(data_at, e.compressed);

  uint64_t produced = 0;
  uint32_t crc = 0;
  bool ended = false;
  size_t stored_pos = 0;
  z_stream zs{};
  bool inflating = e.method == 8;
  if (inflating && inflateInit2(&zs, -15) != Z_OK) return Fail(Error("zip: cannot initialise decompressor"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  zs.avail_in = static_cast<uInt>(stored.size());

  auto read = [&](char* dst, size_t n) -> base::Result<size_t> {
    if (ended) return size_t{0};
    size_t got = 0;
    if (!inflating) {
      got = std::min(n, stored.size() - stored_pos);
      std::memcpy(dst, stored.data() + stored_pos, got);
      stored_pos += got;
      if (got == 0) ended = true;
    } else {
      n = std::min<size_t>(n, 1u << 30);
      zs.next_out = reinterpret_cast<Bytef*>(dst);
      zs.avail_out = static_cast<uInt>(n);
      int rc = inflate(&zs, Z_NO_FLUSH);
      got = n - zs.avail_out;
      if (rc == Z_STREAM_END) {
        if (got == 0) ended = true;
      } else if (rc == Z_BUF_ERROR && got == 0) {
        return Fail(Error("unexpected EOF"));  // the stored data ran out mid-stream
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(base::Errorf("flate: {}", zs.msg != nullptr ? zs.msg : "corrupt input"));
      }
    }
    produced += got;
    if (produced > e.uncompressed) return Fail(ErrFormat());
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(dst), static_cast<uInt>(got)));
    if (ended) {
      if (produced != e.uncompressed) return Fail(Error("unexpected EOF"));
      if (crc != e.crc) return Fail(Error("zip: checksum error"));
    }
    return got;
  };
  auto data = ReadLimited(read, limit, e.uncompressed);
  if (inflating) inflateEnd(&zs);
  return data;
}

}  // namespace

base::Status ValidateZIPTerminalEnvelope(std::string_view zip, const ArchiveLimits& limits) {
  if (zip.size() < kEOCDSize) return Fail(Error("ZIP EOCD is missing"));
  const size_t at = zip.size() - kEOCDSize;
  if (Le32(zip, at) != 0x06054b50) return Fail(Error("ZIP EOCD is not terminal"));
  if (Le16(zip, at + 20) != 0) return Fail(Error("ZIP comments are forbidden"));
  const uint16_t this_disk = Le16(zip, at + 4), cd_disk = Le16(zip, at + 6);
  const uint16_t disk_entries = Le16(zip, at + 8), total = Le16(zip, at + 10);
  const uint32_t cd_size = Le32(zip, at + 12), cd_offset = Le32(zip, at + 16);
  if (this_disk == 0xFFFF || cd_disk == 0xFFFF || disk_entries == 0xFFFF || total == 0xFFFF || cd_size == 0xFFFFFFFF ||
      cd_offset == 0xFFFFFFFF) {
    return Fail(Error("ZIP64 envelopes are forbidden"));
  }
  if (this_disk != 0 || cd_disk != 0 || disk_entries != total || total > limits.max_files) {
    return Fail(Error("invalid multi-disk ZIP envelope"));
  }
  if (uint64_t{cd_offset} + uint64_t{cd_size} != at) {
    return Fail(Error("ZIP central directory is not adjacent to EOCD"));
  }
  if (at >= 20 && Le32(zip, at - 20) == 0x07064b50) return Fail(Error("ZIP64 locator is forbidden"));
  return {};
}

base::Result<ArchiveMembers> ReadZip(std::string_view zip, const ArchiveLimits& limits) {
  if (auto st = ValidateZIPTerminalEnvelope(zip, limits); !st) return Fail(st.error());
  auto entries = ReadCentralDirectory(zip);
  if (!entries) return Fail(entries.error());
  const size_t cd_offset = Le32(zip, zip.size() - kEOCDSize + 16);
  // Every entry's bytes, local header to data descriptor, belong to it
  // alone: overlapping entries would let one stored stream serve as two
  // members, or hide data from one of two readers.
  std::vector<Span> spans;
  ArchiveMembers members;
  MemberNameMap names;
  uint64_t total = 0;
  for (const CentralEntry& e : *entries) {
    if (static_cast<int64_t>(members.size()) >= limits.max_files) return Fail(Error("too many archive members"));
    if (NonRegular(e)) return Fail(Error("non-regular ZIP member"));
    if (auto st = ValidateMemberName(e.name, limits, names); !st) return Fail(st.error());
    if (e.uncompressed > static_cast<uint64_t>(limits.max_file_bytes) ||
        (e.compressed != 0 && e.uncompressed / e.compressed > static_cast<uint64_t>(limits.max_compression_ratio))) {
      return Fail(Error("ZIP member exceeds limits"));
    }
    total += e.uncompressed;
    if (total > static_cast<uint64_t>(limits.max_total_bytes)) return Fail(Error("ZIP exceeds total limit"));
    auto span = CheckLocalHeader(zip, cd_offset, e);
    if (!span) return Fail(span.error());
    for (const Span& other : spans) {
      if (span->begin < other.end && other.begin < span->end) return Fail(Error("overlapping ZIP entries"));
    }
    spans.push_back(*span);
    auto data = ReadEntry(zip, e, limits.max_file_bytes);
    if (!data) return Fail(data.error());
    if (data->size() != e.uncompressed) return Fail(Error("ZIP size mismatch"));
    members.emplace(e.name, std::move(*data));
  }
  return members;
}

}  // namespace agentx::release
