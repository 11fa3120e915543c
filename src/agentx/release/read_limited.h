// Bounded reading of one archive member.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace agentx::release {

// Pulls bytes into `dst` (at most n); 0 means the end of the data.
using ReadFn = std::function<base::Result<size_t>(char* dst, size_t n)>;

// Reads until the end, asking for at most limit + 1 bytes in all, so a
// member longer than `limit` is caught without holding more than one extra
// byte ("member exceeds limit"). `expected` (the size the headers declare)
// only sizes the first allocation, capped by the limit.
base::Result<std::string> ReadLimited(const ReadFn& read, int64_t limit, uint64_t expected = 0);

}  // namespace agentx::release
