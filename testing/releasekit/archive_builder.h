// Writers of good and deliberately malformed release archives for tests and
// the development release tool: TAR in gzip, and ZIP.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace releasekit {

struct TarEntry {
  std::string name;
  std::string data;
  char type = '0';  // '0' file, '5' directory, '2' symlink, '3' char device, 'S' GNU sparse, 'g' PAX global...
  std::string linkname;
  std::vector<std::pair<std::string, std::string>> pax;  // PAX records put in front of the entry
  bool gnu_long_name = false;                            // carry the name in a GNU 'L' entry instead of PAX
  int64_t size_override = -1;                            // header size differing from the data length
};

struct TarGzOptions {
  bool end_marker = true;      // the two zero blocks
  size_t record_size = 0;      // pad the TAR stream to a multiple of this (e.g. 10240)
  std::string after_tar;       // bytes inside the gzip member after the TAR end
  bool second_member = false;  // a second gzip member (of one zero block)
  std::string after_gzip;      // raw bytes after the gzip member
  int level = 6;
  bool corrupt_crc = false;  // damage the gzip trailer's CRC
};

std::string BuildTar(const std::vector<TarEntry>& entries, const TarGzOptions& opt = {});
std::string Gzip(std::string_view data, int level = 6);
std::string BuildTarGz(const std::vector<TarEntry>& entries, const TarGzOptions& opt = {});

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  uint32_t external_attr = 0100644u << 16;  // Unix mode in the high half
  uint8_t made_by_os = 3;                   // 3 Unix, 0 MS-DOS, 11 NTFS, 14 VFAT
  bool bad_crc = false;
  int64_t declared_size = -1;         // uncompressed size claimed in both headers
  bool zero_compressed_size = false;  // claim a compressed size of 0 in the directory
  // The local header telling another story than the central directory.
  std::string local_name = "";  // another name (empty: the same)
  int local_method = -1;        // another method
  int64_t local_size = -1;      // another uncompressed size
  // Flag 0x8: zero CRC and sizes in the local header, a data descriptor
  // (with its signature) after the data, as streaming writers do.
  bool data_descriptor = false;
  // This (stored) entry's data is the next entry's whole local record, and
  // the next entry's directory record points into it: overlapping entries.
  bool nest_next = false;
};

struct ZipOptions {
  std::string comment;
  std::string trailing;             // bytes after the end record
  bool zip64_locator = false;       // a ZIP64 locator before the end record, counted in the directory
  int total_entries_override = -1;  // both entry counts in the end record
  bool ffff_entries = false;        // 0xFFFF entry counts
  int this_disk = 0;
};

std::string BuildZip(const std::vector<ZipEntry>& entries, const ZipOptions& opt = {});

}  // namespace releasekit
