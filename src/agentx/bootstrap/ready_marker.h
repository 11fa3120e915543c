// runtime-ready.json under the store's directory says "this supervisor has
// recovered and its agent is serving". It is written once per supervisor
// process at that moment and deleted at each start and exit of the
// supervisor; the installer waits for it after switching the service.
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

// Reads the marker strictly (not validated: see ValidateRuntimeReadyMarker).
base::Result<RuntimeReadyMarker> ReadRuntimeReadyMarker(const std::string& instance_root);

}  // namespace agentx::bootstrap
