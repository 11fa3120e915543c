// The fake service manager behind the `systemctl` that tests put first on
// PATH. It keeps each unit's state in a directory of its own and reads unit
// files (with their "<unit>.d/*.conf" drop-ins) from a unit directory the
// test chooses; it never talks to a real service manager.
//
// A started unit really runs: a small monitor process (detached, in its own
// session, a child subreaper) starts the unit's ExecStart with its
// environment, environment files, user, group and working directory, records
// the main process id, restarts it as Restart= says, and on stop sends
// SIGTERM to the main process and everything below it, then SIGKILL after
// the stop time-out. The configuration a start uses is the one loaded at the
// last daemon-reload (a unit never loaded is read when first needed), as
// with systemd.
//
// Faults: a file <state>/faults/<key> holding "<count> <status>" on its first
// line and the output on the rest makes the next <count> calls matching key
// fail with that exit status (-1: every call); status 0 makes them succeed
// with that output instead (a scripted answer). Keys: a verb ("start"), a verb
// and unit ("start@agent.service"), or "show:<Property>".
//
// One invocation per process; unit state survives between invocations in
// the state directory only.
#pragma once

#include <string>
#include <vector>

namespace fakesystemctl::manager {

struct Paths {
  std::string state_dir;  // unit state, faults, loaded configurations
  std::string unit_dir;   // where unit files and drop-in directories live
  std::string log_path;   // every call appended as "<cwd>\t<args>" ("" : none)
};

// Runs one systemctl command line (without the program name); returns the
// exit status. Output goes to standard output and error as systemctl's would.
int Main(const Paths& paths, const std::vector<std::string>& args);

// Stops every unit whose monitor is alive (tests call it when they end).
void StopAll(const std::string& state_dir);

// Units started afterwards stop by themselves (within about a second) once
// the calling process has ended, so a test that dies leaves nothing running.
void BindToOwner(const std::string& state_dir);

// The unit's main process id, 0 when it has none ("agent" means
// "agent.service").
long MainPID(const std::string& state_dir, const std::string& unit);

}  // namespace fakesystemctl::manager
