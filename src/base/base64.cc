/*
 * Converts bytes to base64 text and back, three bytes to four characters at a time, in the
 * standard or the URL alphabet. Encoding indexes the alphabet string; decoding uses a reverse
 * table built from that same string at compile time, so the two directions cannot drift apart.
 * Decoding stops at the first fault and returns its byte offset instead of partial output. The
 * tables are constants, so calls share no mutable state.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the valid values 0 to 63. Zero could not mark a bad character, since 'A' decodes to
// 0.
constexpr uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(const char* chars) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  // The cast keeps the index from going negative where char is signed. '=' is in neither alphabet
  // and stays invalid, which is what leads the decoder to its padding branch.
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(chars[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap kStdMap = MakeDecodeMap(kStdChars);
constexpr DecodeMap kURLMap = MakeDecodeMap(kURLChars);

Error Corrupt(size_t pos) { return Error("illegal base64 data at input byte " + std::to_string(pos)); }

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad) {
  const char* chars = alphabet == kURL ? kURLChars : kStdChars;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47 and gives "Zm9v".
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out += chars[v >> 18 & 0x3F];
    out += chars[v >> 12 & 0x3F];
    out += chars[v >> 6 & 0x3F];
    out += chars[v & 0x3F];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The missing bytes count as zero, so the unused low bits of the last character are zero, as the
  // decoder demands. "f" gives 25 and 32, hence "Zg".
  uint32_t v = uint32_t{p[i]} << 16;
  if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
  out += chars[v >> 18 & 0x3F];
  out += chars[v >> 12 & 0x3F];
  if (rest == 2) {
    out += chars[v >> 6 & 0x3F];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

// Quantum by quantum, reporting the byte offsets Go's decoder reports, but
// with no tolerance for CR/LF: they are characters outside the alphabet.
Result<std::string> Base64Decode(std::string_view src, Base64Alphabet alphabet, bool pad) {
  const DecodeMap& map = alphabet == kURL ? kURLMap : kStdMap;
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailing_garbage = false;
    size_t garbage_pos = 0;
    for (int j = 0; j < 4; ++j) {
      // The text ended inside a group; j is at least 1 because the outer loop saw a character
      // left. One character carries six bits, less than a byte, so it fails even without padding.
      // The offset is the start of the group: "Zm9vYg" with pad gives 6 - 2 = 4.
      if (si == src.size()) {
        if (j == 1 || pad) return Fail(Corrupt(si - static_cast<size_t>(j)));
        dlen = j;
        break;
      }
      const auto in = static_cast<unsigned char>(src[si]);
      ++si;
      const uint8_t v = map[in];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (!pad || in != '=') return Fail(Corrupt(si - 1));
      // Padding: only after two or three characters, and then the end.
      if (j == 0 || j == 1) return Fail(Corrupt(si - 1));
      // Two characters need two '=' signs. "Zg=" reports its length, 3, and "Zg=x" reports the
      // first '=', at 2.
      if (j == 2) {
        if (si == src.size()) return Fail(Corrupt(src.size()));
        if (src[si] != '=') return Fail(Corrupt(si - 1));
        ++si;
      }
      // Text after the padding is only noted here, because the check of unused bits below comes
      // first: "Zh==Zg==" fails at 2, not at 4.
      if (si < src.size()) {
        trailing_garbage = true;
        garbage_pos = si;
      }
      dlen = j;
      break;
    }
    // Absent characters are still zero in dbuf, so a short group needs no formula of its own.
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    const auto b0 = static_cast<char>(val >> 16 & 0xFF);
    const auto b1 = static_cast<char>(val >> 8 & 0xFF);
    const auto b2 = static_cast<char>(val & 0xFF);
    // Bits the last character carries beyond the final byte must be zero, so
    // that each value has one text.
    switch (dlen) {
      case 4:
        out += b0;
        out += b1;
        out += b2;
        break;
      case 3:
        // "Zm9=" decodes to 0x66, 0x6F and a leftover 0x40, so it is refused at offset 3; "Zm8="
        // leaves zero and passes.
        if (b2 != 0) return Fail(Corrupt(si - 1));
        out += b0;
        out += b1;
        break;
      case 2:
        if (b1 != 0 || b2 != 0) return Fail(Corrupt(si - 2));
        out += b0;
        break;
      default:
        break;
    }
    if (trailing_garbage) return Fail(Corrupt(garbage_pos));
  }
  return out;
}

}  // namespace base
