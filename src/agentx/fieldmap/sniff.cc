/*
 * Names the content type of a byte string from its leading bytes. DetectContentType cuts the input
 * to a fixed window, then tries signatures in a set order and returns at the first hit. HTML tags
 * and XML are sought after leading white space, the other signatures from offset 0. FirstExact
 * handles plain prefixes, MatchMasked those with bytes to ignore, and MatchMP4 a format whose
 * length field must be read. If nothing matches, a scan for control bytes decides between plain
 * text and generic binary.
 */
#include "agentx/fieldmap/sniff.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace agentx::fieldmap {
namespace {

constexpr size_t kSniffLen = 512;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

bool IsTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// Bytes that never appear in text (control characters other than the usual
// white space and ESC).
bool IsBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (0x0E <= b && b <= 0x1A) || (0x1C <= b && b <= 0x1F);
}

// An HTML tag at the first non-white-space byte, letters matched without
// regard to case, followed by a space or ">".
bool MatchHTML(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). This happens only opposite a letter, so
    // '<', '!' and digits must match as they stand.
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  return IsTagTerminator(static_cast<unsigned char>(data[tag.size()]));
}

// A zero mask byte ignores that position, and the pattern must then hold zero there or nothing
// could match. The mask must be at least as long as the pattern, since only the data's length is
// checked.
bool MatchMasked(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box_size =
      (uint32_t{static_cast<unsigned char>(data[0])} << 24) | (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
      (uint32_t{static_cast<unsigned char>(data[2])} << 8) | uint32_t{static_cast<unsigned char>(data[3])};
  // The box must fit in the data, already cut to the window. With 00 00 00 18 the size is 24 and
  // the brands sit at offsets 8, 16 and 20. A size of 0 passes here but leaves the loop nothing to
  // read, so the result is false.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;

// Signatures compared from the very first byte, in the standard's order
// (between the masked ones handled in code below).
constexpr Exact kDocuments[] = {
    {"%PDF-"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "application/postscript"sv},
};

// The sv suffix keeps zero bytes inside a literal. Built from a plain char pointer, the icon
// prefixes would be empty and match every input.
constexpr Exact kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
};

constexpr Exact kFontsAndArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"sv},
    {"OTTO"sv, "font/otf"sv},
    {"ttcf"sv, "font/collection"sv},
    {"wOFF"sv, "font/woff"sv},
    {"wOF2"sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// Kept in upper case, because MatchHTML folds the data only opposite an upper-case letter. "<B"
// cannot claim "<body>", as the terminator check fails on 'o'.
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

std::string_view FirstExact(std::string_view data, std::span<const Exact> table) {
  for (const Exact& e : table) {
    if (data.starts_with(e.prefix)) return e.type;
  }
  return {};
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWS(static_cast<unsigned char>(data[first_non_ws]))) {
    ++first_non_ws;
  }
  std::string_view trimmed = data.substr(first_non_ws);

  for (std::string_view tag : kHTMLTags) {
    if (MatchHTML(trimmed, tag)) return kHTML;
  }
  if (MatchMasked(trimmed, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";
  // This uses the untrimmed data, so a space before "%PDF-" rules out the PDF type.
  if (auto t = FirstExact(data, kDocuments); !t.empty()) return t;

  // Byte-order marks.
  if (MatchMasked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  if (MatchMasked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
  // The fourth byte is ignored but must exist; a bare three-byte mark falls through to the final
  // scan, which gives the same answer.
  if (MatchMasked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) return kText;

  if (auto t = FirstExact(data, kImages); !t.empty()) return t;
  // Bytes 4 to 7 carry a size that differs per file, so the mask zeroes them; the text from offset
  // 8 tells the RIFF formats apart.
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";

  // Audio and video.
  constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  if (MatchMasked(data, kRiffMask,
                  "FORM\x00\x00\x00\x00"
                  "AIFF"sv))
    return "audio/aiff";
  if (data.starts_with("ID3"sv)) return "audio/mpeg";
  if (data.starts_with("OggS\x00"sv)) return "application/ogg";
  if (data.starts_with("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (MatchMasked(data, kRiffMask,
                  "RIFF\x00\x00\x00\x00"
                  "AVI "sv))
    return "video/avi";
  if (MatchMasked(data, kRiffMask, "RIFF\x00\x00\x00\x00WAVE"sv)) return "audio/wave";
  if (MatchMP4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // Embedded OpenType: "LP" at offset 34.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (auto t = FirstExact(data, kFontsAndArchives); !t.empty()) return t;

  // Empty input skips the loop and counts as text, while a single control byte such as 0x01 is
  // enough for the generic type.
  for (unsigned char b : trimmed) {
    if (IsBinary(b)) return kOctetStream;
  }
  return kText;
}

}  // namespace agentx::fieldmap
