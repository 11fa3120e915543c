/*
 * Collects a member from a pull callback into a buffer that doubles as needed, stopping at the end
 * of data or one byte past the limit.
 */
#include "agentx/release/read_limited.h"

#include <algorithm>

namespace agentx::release {

base::Result<std::string> ReadLimited(const ReadFn& read, int64_t limit, uint64_t expected) {
  const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(limit, 0)) + 1;
  std::string buf;
  // An expected size of UINT64_MAX wraps to 0 and falls back to 4096.
  buf.resize(std::min<uint64_t>(std::max<uint64_t>(expected + 1, 4096), cap));
  size_t have = 0;
  while (have < cap) {
    if (have == buf.size()) buf.resize(std::min<uint64_t>(buf.size() * 2, cap));
    auto got = read(buf.data() + have, buf.size() - have);
    if (!got) return base::Fail(got.error());
    if (*got == 0) break;
    have += *got;
  }
  if (have > static_cast<uint64_t>(limit)) return base::Fail(base::Error("member exceeds limit"));
  buf.resize(have);
  return buf;
}

}  // namespace agentx::release
