#include "agentx/control/rules.h"

#include "agentx/control/errors.h"
#include "base/text.h"

namespace agentx::control {

base::Error WrapSentinel(const base::Error& sentinel, std::string_view detail) {
  return base::Error::WithCause(sentinel.Message() + ": " + std::string(detail), sentinel);
}

bool IsIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsVersion(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    const size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 3;
    if (s[i] != '.' || parts == 3) return false;
    ++i;
  }
}

bool IsChannel(std::string_view s) { return s == "dev" || s == "pilot" || s == "stable" || s == "emergency"; }

bool IsUpdateState(std::string_view s) {
  for (std::string_view w :
       {"idle", "checking", "downloaded", "prepared", "running", "succeeded", "failed", "rollback"}) {
    if (s == w) return true;
  }
  return false;
}

bool IsActor(std::string_view s) { return s == kActorChild || s == kActorSupervisor; }
bool IsTokenSlot(std::string_view s) { return s == "current" || s == "next"; }

size_t UTF16Length(std::string_view s) {
  size_t units = 0;
  for (size_t pos = 0; pos < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s, pos);
    units += r.rune >= 0x10000 ? 2 : 1;
    pos += r.size;
  }
  return units;
}

bool CanonicalBoundedText(std::string_view s, size_t max_units, bool required) {
  if (base::TrimSpace(s) != s) return false;
  if (required && s.empty()) return false;
  return UTF16Length(s) <= max_units;
}

}  // namespace agentx::control
