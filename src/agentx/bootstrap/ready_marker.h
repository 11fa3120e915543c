// The runtime readiness marker <instance root>/bootstrap-state/
// runtime-ready.json: written once per supervisor life when recovery is
// over and the child serves, removed when the supervisor starts and stops.
// The installer reads it to learn that the supervised service is up.
//
// Free functions without locks; the supervisor program is the only writer.
#pragma once

#include <string>

#include "agentx/bootstrap/records.h"
#include "base/error.h"
#include "base/files.h"

namespace agentx::bootstrap {

inline constexpr std::string_view kRuntimeReadyName = "runtime-ready.json";

// Validates the marker against its own service id ("invalid bootstrap
// runtime ready marker"), then writes it once. Other bytes already there:
// ErrBootstrapStateConflict.
base::Status WriteRuntimeReadyMarker(const std::string& instance_root, const RuntimeReadyMarker& marker,
                                     base::FileSystem& fs = base::DefaultFileSystem());

// Removes the marker, and a "runtime-ready.json.part" left by a crash in the
// middle of a write (which would otherwise make every later write fail),
// when each is a regular file; then syncs bootstrap-state, also when
// nothing was there. A marker that is not a regular file: "unsafe bootstrap
// runtime ready marker".
base::Status RemoveRuntimeReadyMarker(const std::string& instance_root,
                                      base::FileSystem& fs = base::DefaultFileSystem());

// Reads the marker strictly (not validated: see validateRuntimeReadyMarker).
base::Result<RuntimeReadyMarker> ReadRuntimeReadyMarker(const std::string& instance_root);

}  // namespace agentx::bootstrap
