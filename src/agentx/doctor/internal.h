// Shared between the doctor's source files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agentx/doctor/doctor.h"

namespace agentx::doctor {

// Appends one check: status, name, message, detail.
using Collector = std::function<void(std::string_view, std::string, std::string, std::string)>;

inline constexpr std::string_view kRemedy = "  |  처방: ";

base::Result<ZonedTime> ParseDriverTime(std::string_view text);

// Write probe of a directory: create, write "ok\n", close, remove a
// ".kvel-agent-write-*" file. A failed removal alone carries
// ProbeCleanupError.
struct ProbeCleanupError {};
base::Status ProbeDirWritable(const std::string& dir);

void CheckGateway(const base::Context& ctx, const config::Config& cfg, const Collector& add, const CheckOptions& o);
void CheckDBAndDryRun(const base::Context& ctx, const config::Config& cfg, const Collector& add, const CheckOptions& o);
void CheckRuntimeNotes(const config::Config& cfg, const Collector& add);

// A collector that appends "[id]" to names for a profile with an id.
Collector ForProfile(const Collector& add, const config::Config& profile);

}  // namespace agentx::doctor
