/*
 * Decides whether an archive member name may be accepted, and records it. Shape and depth are
 * checked first, then each segment, and last the whole name is compared with those already seen
 * through a key that ignores case and Unicode composition. The caller keeps one map for the whole
 * archive, since collisions are found only among names recorded in it.
 */
#include <utf8proc.h>

#include <cstdlib>

#include "agentx/release/archive_reader.h"
#include "base/text.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;

// NFC, then simple lower-case mapping per character. Bytes that are not
// UTF-8 stay as they are (no real member name has them, and they can never
// match one of the expected names).
std::string CollisionKey(std::string_view name) {
  std::string nfc(name);
  if (base::ValidUTF8(name)) {
    // The input is read up to its NUL and the result is allocated with malloc, hence the free
    // below. Names containing a NUL are refused before they get here.
    utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(nfc.c_str()));
    if (out != nullptr) {
      nfc.assign(reinterpret_cast<const char*>(out));
      std::free(out);
    }
  }
  std::string lower;
  lower.reserve(nfc.size());
  size_t i = 0;
  while (i < nfc.size()) {
    base::DecodedRune r = base::DecodeRune(nfc, i);
    // Size 1 marks a malformed byte; a genuine U+FFFD takes three bytes and goes through the
    // mapping.
    if (r.rune == base::kRuneError && r.size == 1) {
      lower.push_back(nfc[i]);
    } else {
      base::AppendRune(lower, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
    }
    i += static_cast<size_t>(r.size);
  }
  return lower;
}

bool Reserved(std::string_view segment) {
  // Only the part before the first dot counts, so "NUL.tar.gz" becomes "nul" and is refused.
  std::string base = CollisionKey(segment.substr(0, segment.find('.')));
  static constexpr std::string_view kNames[] = {"con", "prn", "aux", "nul"};
  for (auto n : kNames) {
    if (base == n) return true;
  }
  // "com1" to "com9" match, but "com0" and "com10" do not.
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

base::Status ValidateMemberName(std::string_view name, const ArchiveLimits& limits, MemberNameMap& seen) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.front() == '/') {
    return Fail(base::Errorf("unsafe archive member name {}", base::Quote(name)));
  }
  int64_t segments = 1;
  // Segments are slashes plus one: "a/b/c" counts 3.
  for (char c : name) segments += c == '/';
  if (segments > limits.max_depth) return Fail(Error("archive member is too deep"));
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view seg = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find(':') != std::string_view::npos || seg.back() == '.' ||
        seg.back() == ' ') {
      return Fail(base::Errorf("unsafe archive member segment {}", base::Quote(seg)));
    }
    if (Reserved(seg)) return Fail(Error("reserved archive member name"));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string key = CollisionKey(name);
  auto it = seen.find(key);
  if (it != seen.end()) {
    return Fail(base::Errorf("archive name collision {} and {}", base::Quote(it->second), base::Quote(name)));
  }
  // The original spelling is stored as the value, for the collision message.
  seen.emplace(std::move(key), std::string(name));
  return {};
}

}  // namespace agentx::release
