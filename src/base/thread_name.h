// Thread names for listings and profilers.
#pragma once

#include <string_view>

namespace base {

// Gives the calling thread a name that thread listings and profilers show
// (/proc/<pid>/task/<tid>/comm, top -H, perf). The kernel keeps 15 bytes:
// a longer name is cut there.
void NameThisThread(std::string_view name);

}  // namespace base
