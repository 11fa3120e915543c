// The agent program's usage and version texts and its build stamp.
#pragma once

#include <cstdio>

namespace agentcmd {

// Build stamp, fixed at build time (CMake cache variables KVEL_VERSION,
// KVEL_COMMIT, KVEL_BUILD_TIME).
inline constexpr const char* kVersion = KVEL_VERSION;
inline constexpr const char* kCommit = KVEL_COMMIT;
inline constexpr const char* kBuildTime = KVEL_BUILD_TIME;

extern const char kUsageText[];

void PrintUsage(std::FILE* out);
void PrintVersion(std::FILE* out);

}  // namespace agentcmd
