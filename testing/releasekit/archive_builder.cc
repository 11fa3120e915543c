/*
 * Assembles TAR, gzip and ZIP archives in memory, byte by byte. A TAR is a run of padded 512-byte
 * headers and data, which is then compressed as a whole. A ZIP is built as two strings, the local
 * records and the central directory, which are joined and closed by the end record. Overrides are
 * written as given, without a consistency check, so a caller can make headers disagree with the
 * data. Timestamps are constants, so they do not vary between builds.
 */
#include "testing/releasekit/archive_builder.h"

#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace releasekit {
namespace {

// Writes width - 1 zero-padded octal digits and a NUL: 0644 in a field of 8 becomes "0000644". The
// value must fit in those digits; for the 12-byte size field that means less than 8 GiB.
void Octal(char* field, size_t width, uint64_t v) {
  std::string s = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, s.data(), width - 1);
  field[width - 1] = '\0';
}

// Names and link targets are cut at 100 bytes, the size of their fields. BuildTar therefore puts
// an extra entry carrying the full name in front of a header whose name is longer.
std::string Header(const std::string& name, char type, uint64_t size, const std::string& linkname) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  Octal(h + 100, 8, type == '5' ? 0755 : 0644);
  Octal(h + 108, 8, 0);
  Octal(h + 116, 8, 0);
  Octal(h + 124, 12, size);
  Octal(h + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h + 157, linkname.data(), std::min<size_t>(linkname.size(), 100));
  // Six bytes are copied so that the terminating NUL is part of the magic; the version that
  // follows has no terminator.
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 265, "root", 4);
  std::memcpy(h + 297, "root", 4);
  // The checksum is defined over the header with its own field filled with spaces, so the spaces
  // go in after all other fields and before the sum.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  // The bytes are summed as unsigned; a signed char would subtract for values from 0x80 up, such
  // as those in UTF-8 names.
  for (unsigned char c : h) sum += c;
  std::string ck = fmt::format("{:06o}", sum);
  std::memcpy(h + 148, ck.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return std::string(h, 512);
}

void AppendData(std::string& out, std::string_view data) {
  out.append(data);
  // Pads to a full block: 700 bytes get 324 zeros. The outer modulo turns 512 into 0 when the data
  // already fills its last block.
  out.append((512 - data.size() % 512) % 512, '\0');
}

std::string PaxRecord(const std::string& key, const std::string& value) {
  // A record's length counts its own digits. With key "path" and a value of 91 bytes, base is 98
  // and the first guess 98 + 2 = 100; that has three digits, so the true length is 101. The 3
  // stands for the space, the equals sign and the newline.
  size_t base = key.size() + value.size() + 3;
  size_t len = base + std::to_string(base).size();
  if (std::to_string(len).size() + base != len) ++len;
  return fmt::format("{} {}={}\n", len, key, value);
}

// window_bits chooses the wrapping: 15 + 16 gives a gzip member, -15 the raw stream that ZIP
// stores. The input length passes through uInt, so it must stay below 4 GiB.
std::string Deflate(std::string_view data, int level, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // Output space is sized by deflateBound so that the single Z_FINISH call can complete; there is
  // no loop to supply more.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Little-endian, low half first: 0x04034b50 comes out as the bytes 50 4B 03 04.
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

}  // namespace

std::string BuildTar(const std::vector<TarEntry>& entries, const TarGzOptions& opt) {
  std::string out;
  for (const TarEntry& e : entries) {
    std::vector<std::pair<std::string, std::string>> pax = e.pax;
    if (e.name.size() > 100 && !e.gnu_long_name) pax.emplace_back("path", e.name);
    if (e.gnu_long_name) {
      // The long name's terminating NUL is part of the entry's data and is counted in its size.
      std::string longname = e.name + '\0';
      out += Header("././@LongLink", 'L', longname.size(), "");
      AppendData(out, longname);
    }
    if (!pax.empty()) {
      std::string body;
      for (const auto& [k, v] : pax) body += PaxRecord(k, v);
      out += Header("PaxHeaders/x", 'x', body.size(), "");
      AppendData(out, body);
    }
    // Only the header changes with an override. The data keeps its real length, so a reader that
    // trusts the size looks for the next header in the wrong place.
    uint64_t size = e.size_override >= 0 ? static_cast<uint64_t>(e.size_override) : e.data.size();
    out += Header(e.name, e.type, size, e.linkname);
    AppendData(out, e.data);
  }
  if (opt.end_marker) out.append(1024, '\0');
  if (opt.record_size > 0) out.append((opt.record_size - out.size() % opt.record_size) % opt.record_size, '\0');
  out += opt.after_tar;
  return out;
}

std::string Gzip(std::string_view data, int level) { return Deflate(data, level, 15 + 16); }

std::string BuildTarGz(const std::vector<TarEntry>& entries, const TarGzOptions& opt) {
  std::string gz = Gzip(BuildTar(entries, opt), opt.level);
  // A gzip member ends with four CRC bytes and four length bytes, so index size - 8 is the first
  // CRC byte. This must happen before anything is appended.
  if (opt.corrupt_crc) gz[gz.size() - 8] ^= 0x55;
  if (opt.second_member) gz += Gzip(std::string(512, '\0'));
  gz += opt.after_gzip;
  return gz;
}

namespace {

// The values that the local record and the directory record share, computed once for both.
struct ZipParts {
  std::string stored;
  uint32_t crc = 0, usize = 0;
  uint16_t method = 0, flags = 0;
};

ZipParts ZipPartsOf(const ZipEntry& e, const std::string& data) {
  ZipParts p;
  p.stored = e.deflate ? Deflate(data, 6, -15) : data;
  // The CRC covers the uncompressed data, whichever method is used.
  p.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  if (e.bad_crc) p.crc ^= 0xDEADBEEF;
  p.usize = e.declared_size >= 0 ? static_cast<uint32_t>(e.declared_size) : static_cast<uint32_t>(data.size());
  p.method = e.deflate ? 8 : 0;
  p.flags = e.data_descriptor ? 0x8 : 0;
  return p;
}

// Local header, name, stored data and (when flagged) the data descriptor.
std::string LocalRecord(const ZipEntry& e, const ZipParts& p) {
  std::string out;
  const std::string& name = e.local_name.empty() ? e.name : e.local_name;
  Put32(out, 0x04034b50);
  Put16(out, 20);
  Put16(out, p.flags);
  Put16(out, e.local_method >= 0 ? static_cast<uint32_t>(e.local_method) : p.method);
  Put16(out, 0);
  Put16(out, 0x21);
  // With a data descriptor these three fields are zero, so local_size has no effect; local_method
  // still does.
  Put32(out, e.data_descriptor ? 0 : p.crc);
  Put32(out, e.data_descriptor ? 0 : static_cast<uint32_t>(p.stored.size()));
  Put32(out, e.data_descriptor ? 0 : e.local_size >= 0 ? static_cast<uint32_t>(e.local_size) : p.usize);
  Put16(out, static_cast<uint32_t>(name.size()));
  Put16(out, 0);
  out += name;
  out += p.stored;
  if (e.data_descriptor) {
    Put32(out, 0x08074b50);
    Put32(out, p.crc);
    Put32(out, static_cast<uint32_t>(p.stored.size()));
    Put32(out, p.usize);
  }
  return out;
}

}  // namespace

std::string BuildZip(const std::vector<ZipEntry>& entries, const ZipOptions& opt) {
  std::string out, cd;
  std::optional<uint32_t> nested_offset;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    std::string data = e.data;
    // The last entry has no successor to nest, so it keeps its own data.
    if (e.nest_next && i + 1 < entries.size()) {
      data = LocalRecord(entries[i + 1], ZipPartsOf(entries[i + 1], entries[i + 1].data));
    }
    ZipParts p = ZipPartsOf(e, data);
    uint32_t offset;
    if (nested_offset) {
      offset = *nested_offset;  // already inside the previous entry's data
      nested_offset.reset();
    } else {
      offset = static_cast<uint32_t>(out.size());
      // The next record starts right after this one's fixed 30-byte header and its name: offset 0
      // with the name "a.txt" gives 35. This holds only if the entry is stored uncompressed and
      // any local_name has the same length as name.
      if (e.nest_next) nested_offset = offset + 30 + static_cast<uint32_t>(e.name.size());
      out += LocalRecord(e, p);
    }

    Put32(cd, 0x02014b50);
    // The high byte names the system, the low byte the format version: Unix gives 0x0314.
    Put16(cd, (uint32_t{e.made_by_os} << 8) | 20);
    Put16(cd, 20);
    Put16(cd, p.flags);
    Put16(cd, p.method);
    Put16(cd, 0);
    Put16(cd, 0x21);
    Put32(cd, p.crc);
    Put32(cd, e.zero_compressed_size ? 0 : static_cast<uint32_t>(p.stored.size()));
    Put32(cd, p.usize);
    Put16(cd, static_cast<uint32_t>(e.name.size()));
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put32(cd, e.external_attr);
    Put32(cd, offset);
    cd += e.name;
  }
  // Taken before the directory is appended, so it is the offset at which the directory starts.
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  if (opt.zip64_locator) {
    Put32(cd, 0x07064b50);
    Put32(cd, 0);
    Put32(cd, 0);
    Put32(cd, 0);
    Put32(cd, 1);
  }
  out += cd;
  uint32_t count = opt.ffff_entries                  ? 0xFFFF
                   : opt.total_entries_override >= 0 ? static_cast<uint32_t>(opt.total_entries_override)
                                                     : static_cast<uint32_t>(entries.size());
  Put32(out, 0x06054b50);
  Put16(out, static_cast<uint32_t>(opt.this_disk));
  Put16(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, static_cast<uint32_t>(cd.size()));
  Put32(out, cd_offset);
  // Only the comment is counted here; the trailing bytes lie beyond the declared end of the
  // archive.
  Put16(out, static_cast<uint32_t>(opt.comment.size()));
  out += opt.comment;
  out += opt.trailing;
  return out;
}

}  // namespace releasekit
