// Strict readers of release archives held in memory: TAR in exactly one
// gzip member, and ZIP with a plain terminal envelope. Only regular files
// are accepted; every size is checked against the limits before data is
// read, and every read is bounded, so memory stays within the limits
// whatever the headers claim. Pure functions, thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agentx/release/trust_policy.h"
#include "base/error.h"

namespace agentx::release {

// Member name -> bytes, for one archive.
using ArchiveMembers = std::map<std::string, std::string, std::less<>>;

// Collision key (NFC, then lower case) -> the first name that had it.
using MemberNameMap = std::map<std::string, std::string, std::less<>>;

// Refuses unsafe, too deep, reserved or colliding names; records the name in
// `seen` on success.
base::Status ValidateMemberName(std::string_view name, const ArchiveLimits& limits, MemberNameMap& seen);

base::Result<ArchiveMembers> ReadTarGzip(std::string_view archive, const ArchiveLimits& limits);
base::Result<ArchiveMembers> ReadZip(std::string_view archive, const ArchiveLimits& limits);
base::Status ValidateZIPTerminalEnvelope(std::string_view archive, const ArchiveLimits& limits);

}  // namespace agentx::release
