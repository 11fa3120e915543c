// kvel-agent: relays outgoing messages from the customer's database to the
// messaging gateway, and carries the operator commands.
#include <malloc.h>

#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "cmd/agent/app.h"

int main(int argc, char** argv) {
  // The distribution's Abseil is built with its lock-order checking on:
  // every lock gRPC takes (several per send and per answer) then looks up a
  // graph under one process-wide lock. Abseil's release builds leave it
  // off, and so does this program.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // The relay allocates on one thread and frees on another, about a hundred
  // times a row. With glibc's defaults a thread's heap gives memory back as
  // soon as 128 KiB lie free at its top and takes it again moments later:
  // an madvise, a TLB flush and page faults over and over, besides the work
  // of growing it. The agent's heap stays small (tens of MiB), so it keeps
  // what it had instead.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  return agentcmd::Dispatch(args, agentcmd::DefaultCommands());
}
