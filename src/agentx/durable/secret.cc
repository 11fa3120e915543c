/*
 * Draws random bytes from the kernel and spells them as hex, checks text of that shape, and clears
 * memory that held secrets.
 */
#include "agentx/durable/secret.h"

#include <sys/random.h>

#include <cerrno>

#include <openssl/crypto.h>

#include "base/files.h"

namespace agentx::durable {

base::Result<std::string> RandomHex32() {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    // One call may deliver fewer bytes than asked for, so each round requests only the remainder.
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("read random: {}", base::ErrnoText(errno)));
    }
    got += size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  WipeBytes(raw, sizeof raw);
  return out;
}

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void WipeBytes(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void WipeString(std::string& s) {
  // The whole buffer: a shorter text may have left older bytes behind its
  // end.
  s.resize(s.capacity());
  WipeBytes(s.data(), s.size());
  s.clear();
}

}  // namespace agentx::durable
