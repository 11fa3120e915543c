/*
 * Carries out one systemctl command line against state files, and supervises started units from a
 * detached process. Main parses the arguments, consults the fault files, then runs the verb for
 * each unit through UnitState, which maps a unit name to its files. Start forks a process that
 * runs Monitor, and from then on the two sides share only files and signals: Monitor writes
 * "monitor" and "state", later invocations read them, and Stop sends SIGTERM and waits. A unit
 * counts as running only while the recorded pid and start time match a live process, so stale
 * files do no harm.
 */
#include "testing/fakesystemctl/manager/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "testing/fakesystemctl/manager/unit_file.h"

namespace fakesystemctl::manager {
namespace {

using Clock = std::chrono::steady_clock;
// How long KillBelow waits between SIGTERM and SIGKILL. Stop waits for the monitor to go, so a
// stop can block for about this long.
constexpr auto kStopTimeout = std::chrono::seconds(90);

std::optional<std::string> ReadFile(const std::string& path) {
  // Reads to the end of the stream instead of asking for a size first, because files under /proc
  // report a size of 0.
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void MakeDirs(const std::string& path) {
  // Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the root
  // slash. Results of mkdir are ignored, so directories that already exist are fine, and a real
  // failure shows only when a file is written there.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

// Whole-file replacement, so a reader never sees half a state.
void WriteFile(const std::string& path, const std::string& data) {
  // The temporary file sits next to the target because rename replaces a file in one step only
  // within one file system. The pid in its name keeps invocations running at the same time from
  // writing the same temporary file.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    // The inner block closes the stream, and so flushes it, before the rename; otherwise the new
    // name could briefly show an incomplete file.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::rename(tmp.c_str(), path.c_str());
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symlink with a missing target still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Gives a bare name its ".service" ending: "agent" becomes "agent.service", "x.socket" stays, and
// "a.b" becomes "a.b.service" because ".b" is not a listed suffix. State directories and fault
// keys use the full name, so names must pass through here first.
std::string UnitName(std::string name) {
  static const char* kSuffixes[] = {".service", ".socket", ".target", ".timer", ".mount", ".path", ".slice"};
  for (const char* s : kSuffixes) {
    if (name.ends_with(s)) return name;
  }
  return name + ".service";
}

// Process state letter from /proc/<pid>/stat and its start time; nullopt when
// there is no such process.
struct ProcInfo {
  char state = 0;
  long ppid = 0;
  // Start time in clock ticks since boot. Together with the pid it identifies one process, since a
  // reused pid comes with a different start time.
  unsigned long long start = 0;
};
std::optional<ProcInfo> ReadProc(long pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or ')', so parsing begins
  // after the last ')'. Skipping two characters lands on the state letter, field 3.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat->substr(close + 2));
  ProcInfo p;
  in >> p.state >> p.ppid;
  std::string skip;
  // State and parent pid were fields 3 and 4; this skips fields 5 to 21, so the next read takes
  // field 22, the start time.
  for (int field = 5; field < 22 && in; ++field) in >> skip;
  in >> p.start;
  return p;
}

// Maps one unit to its files: the fragment and drop-ins in the unit directory, the loaded copy
// under "loaded", and the running state under "units/<unit>". It caches nothing, so each call sees
// what other processes have written since.
class UnitState {
 public:
  UnitState(const Paths& paths, std::string unit)
      : paths_(paths), unit_(std::move(unit)), dir_(paths.state_dir + "/units/" + unit_) {}

  const std::string& unit() const { return unit_; }
  const std::string& state_dir() const { return paths_.state_dir; }
  const std::string& dir() const { return dir_; }
  std::string fragment() const { return paths_.unit_dir + "/" + unit_; }

  // The monitor's pid while it lives (checked against its start time).
  long Monitor() const {
    auto text = ReadFile(dir_ + "/monitor");
    if (!text) return 0;
    std::istringstream in(*text);
    long pid = 0;
    unsigned long long start = 0;
    in >> pid >> start;
    auto p = ReadProc(pid);
    // A zombie still has a /proc entry but no longer supervises anything, so it counts as gone.
    // Stop depends on this: its wait ends even if nobody has reaped the monitor yet.
    if (!p || p->state == 'Z' || p->state == 'X' || p->start != start) return 0;
    return pid;
  }

  // ActiveState, SubState, MainPID as last written by the monitor.
  std::tuple<std::string, std::string, long> State() const {
    std::string active = "inactive", sub = "dead";
    long pid = 0;
    auto text = ReadFile(dir_ + "/state");
    if (text) {
      std::istringstream in(*text);
      in >> active >> sub >> pid;
    }
    // Without a live monitor the file may be left over from a killed one, so "active" there is not
    // believed. "failed" is the exception: the monitor writes it just before exiting, and it must
    // last until reset-failed or the next start.
    if (Monitor() == 0 && active != "failed") return {"inactive", "dead", 0};
    return {active, sub, pid};
  }

  void WriteState(const std::string& active, const std::string& sub, long pid) const {
    MakeDirs(dir_);
    WriteFile(dir_ + "/state", active + " " + sub + " " + std::to_string(pid) + "\n");
  }

  // The files on disk now.
  std::optional<UnitFiles> ReadDisk() const {
    auto text = ReadFile(fragment());
    if (!text) return std::nullopt;
    UnitFiles f;
    f.fragment_path = fragment();
    // The fragment goes in first; Decode relies on that order to recover fragment_path.
    f.files.emplace_back(fragment(), *text);
    const std::string dropins = fragment() + ".d";
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dropins.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.ends_with(".conf")) names.push_back(name);
      }
      ::closedir(d);
    }
    // readdir returns names in no set order. Sorting makes the drop-ins apply by name, "10-a.conf"
    // before "20-b.conf".
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto t = ReadFile(dropins + "/" + n)) f.files.emplace_back(dropins + "/" + n, *t);
    }
    return f;
  }

  // The configuration loaded at the last daemon-reload, or read now (and
  // kept) when the unit was never loaded.
  std::optional<UnitFiles> Loaded() const {
    const std::string path = LoadedPath();
    if (auto text = ReadFile(path)) return Decode(*text);
    auto disk = ReadDisk();
    // Asking is enough to fix the configuration: after this, edits on disk stay unseen until
    // daemon-reload, even if the unit was only shown and never started.
    if (disk) Store(*disk);
    return disk;
  }

  // Replaces the loaded copy with what is on disk, or drops it when the fragment is gone, so the
  // unit then reads as not found.
  void Reload() const {
    auto disk = ReadDisk();
    if (disk) {
      Store(*disk);
    } else {
      ::unlink(LoadedPath().c_str());
    }
  }

 private:
  std::string LoadedPath() const { return paths_.state_dir + "/loaded/" + unit_; }

  // Writes each file as path, byte count and text, such as "/u/a.service", "10" and then ten
  // bytes. The count lets the text hold newlines without any escaping.
  void Store(const UnitFiles& f) const {
    MakeDirs(paths_.state_dir + "/loaded");
    std::string out;
    for (const auto& [path, text] : f.files) {
      out += path + "\n" + std::to_string(text.size()) + "\n" + text;
    }
    WriteFile(LoadedPath(), out);
  }

  UnitFiles Decode(const std::string& data) const {
    UnitFiles f;
    size_t pos = 0;
    while (pos < data.size()) {
      const size_t nl1 = data.find('\n', pos);
      const size_t nl2 = data.find('\n', nl1 + 1);
      if (nl1 == std::string::npos || nl2 == std::string::npos) break;
      const std::string path = data.substr(pos, nl1 - pos);
      const size_t len = std::stoul(data.substr(nl1 + 1, nl2 - nl1 - 1));
      f.files.emplace_back(path, data.substr(nl2 + 1, len));
      // Jumps over the text by its length, which lands on the next path. With a count of 10 the
      // next record starts 11 bytes after the second newline.
      pos = nl2 + 1 + len;
    }
    if (!f.files.empty()) f.fragment_path = f.files.front().first;
    return f;
  }

  // Held by reference, so the Paths object must outlive this one.
  const Paths& paths_;
  std::string unit_;
  std::string dir_;
};

// ---- faults ----

// True (with the exit status in *status) when a fault file matches.
bool Fault(const Paths& paths, const std::vector<std::string>& keys, int* status) {
  // The first key with a file wins and the rest are not looked at, so one call uses up at most one
  // fault. Callers list the more specific key first.
  for (const std::string& key : keys) {
    const std::string path = paths.state_dir + "/faults/" + key;
    auto text = ReadFile(path);
    if (!text) continue;
    std::istringstream in(*text);
    long count = 0;
    int code = 1;
    in >> count >> code;
    std::string rest;
    // Drops the remainder of the first line, so the output starts with the second line.
    std::getline(in, rest);
    std::string output((std::istreambuf_iterator<char>(in)), {});
    // A positive count is used up: "2 1" becomes "1 1" after one match, and the next match deletes
    // the file. Counts of zero or below leave the file as it is, so it keeps matching.
    if (count > 0) {
      if (count == 1) {
        ::unlink(path.c_str());
      } else {
        WriteFile(path, std::to_string(count - 1) + " " + std::to_string(code) + "\n" + output);
      }
    }
    // A fault with status 0 stands for an answer: its text is the output.
    (code == 0 ? std::cout : std::cerr) << output;
    *status = code;
    return true;
  }
  return false;
}

// ---- the monitor and the processes below it ----

// Every process whose ancestry leads to `root` (root excluded).
std::vector<long> Descendants(long root) {
  // Takes one snapshot of pid to parent, then climbs from each process towards the root. With 50
  // under 40 under root 30, 50 climbs 40, 30 and is listed. Zombies are left out, so KillBelow
  // does not wait for them.
  std::map<long, long> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const long pid = std::atol(e->d_name);
      if (pid <= 0) continue;
      auto p = ReadProc(pid);
      if (p && p->state != 'Z' && p->state != 'X') parent[pid] = p->ppid;
    }
    ::closedir(d);
  }
  std::vector<long> out;
  for (const auto& [pid, ppid] : parent) {
    long up = ppid;
    // Processes come and go while /proc is read, so the parent links may not agree with each
    // other. The depth bound ends the climb even if they form a loop.
    for (int depth = 0; up > 1 && depth < 64; ++depth) {
      if (up == root) {
        out.push_back(pid);
        break;
      }
      auto it = parent.find(up);
      if (it == parent.end()) break;
      up = it->second;
    }
  }
  return out;
}

void ReapAll() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// SIGTERM to everything below the monitor, SIGKILL after the stop time-out.
void KillBelow() {
  // Works on all descendants and not just the main process, because a service may leave background
  // children. The monitor is a child subreaper, so orphans are handed to it and remain findable as
  // its descendants.
  const long self = ::getpid();
  for (long pid : Descendants(self)) ::kill(static_cast<pid_t>(pid), SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  while (Clock::now() < deadline) {
    ReapAll();
    if (Descendants(self).empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (long pid : Descendants(self)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  while (!Descendants(self).empty()) {
    ReapAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReapAll();
}

std::vector<std::string> ServiceEnvironment(const UnitConfig& cfg) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  // A later value replaces an earlier one but keeps its place in the order. The calls below
  // therefore set precedence: defaults, then the user's account values, then Environment=, then
  // the environment files. Entries without '=' are dropped.
  auto put = [&](const std::string& entry) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return;
    const std::string key = entry.substr(0, eq);
    if (!env.count(key)) order.push_back(key);
    env[key] = entry.substr(eq + 1);
  };
  put("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  if (!cfg.user.empty()) {
    if (passwd* pw = ::getpwnam(cfg.user.c_str())) {
      put(std::string("HOME=") + pw->pw_dir);
      put("LOGNAME=" + cfg.user);
      put("USER=" + cfg.user);
      put(std::string("SHELL=") + pw->pw_shell);
    }
  }
  for (const auto& e : cfg.environment) put(e);
  for (const auto& f : cfg.environment_files) {
    if (auto text = ReadFile(f.path)) {
      for (const auto& e : ParseEnvironmentFile(*text)) put(e);
    }
  }
  std::vector<std::string> out;
  for (const auto& k : order) out.push_back(k + "=" + env[k]);
  return out;
}

// Forks the main process; in the child, exits with systemd's status codes
// when a step fails (200 chdir, 216 group, 217 user, 203 exec, 202 files).
pid_t SpawnMain(const UnitConfig& cfg) {
  const std::vector<std::string>& argv_text = cfg.exec_start.front();
  std::vector<std::string> env_text = ServiceEnvironment(cfg);
  // Checked before the fork, so a missing required file comes back as a negative value. Monitor
  // treats every negative result alike and marks the unit failed without a restart.
  for (const auto& f : cfg.environment_files) {
    if (!f.ignore_missing && !Exists(f.path)) return -2;
  }
  // These pointers refer to strings in cfg and env_text, which must stay alive and unchanged until
  // execve.
  std::vector<char*> argv;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  uid_t uid = 0;
  gid_t gid = 0;
  bool switch_user = false;
  if (!cfg.user.empty() && cfg.user != "root") {
    passwd* pw = ::getpwnam(cfg.user.c_str());
    if (pw == nullptr) return -3;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    switch_user = true;
  }
  if (!cfg.group.empty() && cfg.group != "root") {
    group* gr = ::getgrnam(cfg.group.c_str());
    if (gr == nullptr) return -3;
    // An explicit Group= replaces the user's primary group taken above.
    gid = gr->gr_gid;
    switch_user = true;
  }
  const std::string user = cfg.user;
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  // The blocked signals of the monitor would survive fork and execve. Without this reset the
  // service could not receive SIGTERM, and a stop would run into the full time-out.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (switch_user) {
    // Groups must change before the user id, because after setuid the process no longer has the
    // right to change them. With a group but no user, the supplementary groups are cleared.
    if ((user.empty() ? ::setgroups(0, nullptr) : ::initgroups(user.c_str(), gid)) != 0 || ::setgid(gid) != 0) {
      ::_exit(216);
    }
    if (uid != 0 && ::setuid(uid) != 0) ::_exit(217);
  }
  const std::string& wd = cfg.working_directory;
  if (!wd.empty() && ::chdir(wd.c_str()) != 0 && wd.front() != '-') ::_exit(200);
  // Without a working directory the child moves to "/", since it would otherwise keep the one
  // systemctl was called from.
  if (wd.empty() && ::chdir("/") != 0) ::_exit(200);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(203);
}

// Exit status 0 counts as clean, and so does death by SIGTERM, SIGINT, SIGHUP or SIGPIPE. This
// decides both restarts and whether the final state is "inactive" or "failed".
bool CleanExit(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0;
  if (WIFSIGNALED(status)) {
    const int s = WTERMSIG(status);
    return s == SIGTERM || s == SIGINT || s == SIGHUP || s == SIGPIPE;
  }
  return false;
}

// Exit status 1 restarts under "on-failure" but not "on-abnormal", death by SIGKILL restarts under
// both, and death by SIGTERM under neither.
bool ShouldRestart(const std::string& policy, int status) {
  if (policy == "always") return true;
  if (policy == "on-failure") return !CleanExit(status);
  if (policy == "on-abnormal") return WIFSIGNALED(status) && !CleanExit(status);
  return false;
}

// The process that set the manager up, when it asked for its units to end
// with it (pid and start time, against pid reuse).
struct Owner {
  long pid = 0;
  unsigned long long start = 0;
};

std::optional<Owner> ReadOwner(const std::string& state_dir) {
  auto text = ReadFile(state_dir + "/owner");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  Owner o;
  in >> o.pid >> o.start;
  if (o.pid <= 0) return std::nullopt;
  return o;
}

bool OwnerGone(const std::optional<Owner>& owner) {
  if (!owner) return false;
  auto p = ReadProc(owner->pid);
  return !p || p->state == 'Z' || p->state == 'X' || p->start != owner->start;
}

// Runs in the detached monitor process; never returns.
[[noreturn]] void Monitor(const UnitState& unit, const UnitConfig& cfg) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Blocked signals stay pending until sigtimedwait takes them, so a stop request or child exit
  // that arrives while the loop is busy is not lost.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  // The identity must be on disk before the first WriteState: Start waits for the state file, and
  // State ignores "active" unless the monitor can be found.
  auto self = ReadProc(::getpid());
  WriteFile(unit.dir() + "/monitor", std::to_string(::getpid()) + " " + std::to_string(self ? self->start : 0) + "\n");

  const std::optional<Owner> owner = ReadOwner(unit.state_dir());
  std::deque<Clock::time_point> starts;
  const auto interval = std::chrono::microseconds(cfg.start_limit_interval_usec);
  for (;;) {
    const auto now = Clock::now();
    while (!starts.empty() && now - starts.front() > interval) starts.pop_front();
    // Counts the starts still inside the interval. With a burst of 5 in 10 s, five quick starts go
    // ahead and the sixth attempt marks the unit failed. A burst or interval of 0 turns the limit
    // off.
    if (cfg.start_limit_burst > 0 && cfg.start_limit_interval_usec > 0 &&
        static_cast<int64_t>(starts.size()) >= cfg.start_limit_burst) {
      unit.WriteState("failed", "failed", 0);
      ::_exit(0);
    }
    starts.push_back(now);
    const pid_t main = SpawnMain(cfg);
    if (main < 0) {
      unit.WriteState("failed", "failed", 0);
      ::_exit(0);
    }
    unit.WriteState("active", "running", main);
    int status = 0;
    bool stop = false;
    for (bool exited = false; !exited && !stop;) {
      siginfo_t info{};
      // Waking every second with no signal is what lets the loop notice that the owner has ended.
      const timespec second{1, 0};
      if (::sigtimedwait(&set, &info, &second) < 0) {
        stop = OwnerGone(owner);
        continue;
      }
      if (info.si_signo != SIGCHLD) {
        stop = true;
        break;
      }
      // Several child exits can merge into one SIGCHLD, so this collects until none is left.
      // Adopted orphans turn up here too and are ignored. It stops at the main process so that
      // status keeps its exit status; KillBelow reaps the others.
      for (pid_t got; (got = ::waitpid(-1, &status, WNOHANG)) > 0;) {
        if (got == main) {
          exited = true;
          break;
        }
      }
    }
    unit.WriteState("deactivating", "stop-sigterm", stop ? main : 0);
    // Runs after the main process exits by itself as well, so leftover children are gone before a
    // restart or the final state.
    KillBelow();
    if (stop) {
      unit.WriteState("inactive", "dead", 0);
      ::_exit(0);
    }
    if (!ShouldRestart(cfg.restart, status)) {
      unit.WriteState(CleanExit(status) ? "inactive" : "failed", CleanExit(status) ? "dead" : "failed", 0);
      ::_exit(0);
    }
    unit.WriteState("activating", "auto-restart", 0);
    timespec wait{static_cast<time_t>(cfg.restart_usec / 1000000),
                  static_cast<long>(cfg.restart_usec % 1000000) * 1000};
    // SIGCHLD is left out because KillBelow has already reaped the children. One still pending
    // costs the next run only an empty pass through its wait loop.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    const auto until = Clock::now() + std::chrono::microseconds(cfg.restart_usec);
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
      // Sleeps at most one second at a time to keep checking the owner: a delay of 2.5 s becomes
      // waits of about 1, 1 and 0.5 s.
      const int64_t ns = std::min<int64_t>(left.count(), 1000000000);
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      const int sig = ::sigtimedwait(&stops, nullptr, &wait);
      if (sig == SIGTERM || sig == SIGINT || OwnerGone(owner)) {
        unit.WriteState("inactive", "dead", 0);
        ::_exit(0);
      }
    }
  }
}

// ---- commands ----

struct Command {
  std::string verb;
  std::vector<std::string> units;
  std::vector<std::string> properties;
  bool quiet = false;
  bool value = false;
};

int Start(const Paths& paths, const UnitState& unit) {
  // Starting a running unit succeeds and changes nothing; new configuration takes effect only
  // after a stop.
  if (unit.Monitor() != 0) return 0;
  auto files = unit.Loaded();
  if (!files) {
    std::cerr << "Failed to start " << unit.unit() << ": Unit " << unit.unit() << " not found.\n";
    return 5;
  }
  std::string error;
  auto cfg = ParseUnit(*files, &error);
  if (!cfg || cfg->exec_start.size() != 1) {
    std::cerr << "Failed to start " << unit.unit() << ": Unit " << unit.unit() << " has a bad unit file setting."
              << (error.empty() ? "" : " (" + error + ")") << "\n";
    return 1;
  }
  // The old state and monitor files must go before the fork, because the wait below takes any
  // state file as a sign that the new monitor is up.
  MakeDirs(unit.dir());
  ::unlink((unit.dir() + "/state").c_str());
  ::unlink((unit.dir() + "/monitor").c_str());
  std::cout.flush();
  std::cerr.flush();
  const pid_t mid = ::fork();
  if (mid < 0) return 1;
  if (mid == 0) {
    ::setsid();
    // The second fork orphans the monitor, so the caller need not reap it. The intermediate
    // process exits at once and is collected by the waitpid below.
    if (::fork() != 0) ::_exit(0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    const int log_fd = ::open((unit.dir() + "/output.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(null_fd, 0);
    ::dup2(log_fd >= 0 ? log_fd : null_fd, 1);
    ::dup2(log_fd >= 0 ? log_fd : null_fd, 2);
    // Closes inherited descriptors; otherwise a pipe of the caller would stay open as long as the
    // unit runs, and its reader would never see the end.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    Monitor(unit, *cfg);
  }
  ::waitpid(mid, nullptr, 0);
  // Waits up to 10 s for the first state, which may be "failed". The result is 0 either way, so
  // callers learn the outcome from is-active or show.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && !Exists(unit.dir() + "/state")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  (void)paths;
  return 0;
}

int Stop(const UnitState& unit) {
  const long monitor = unit.Monitor();
  if (monitor == 0) {
    // With nothing running, stop succeeds if the unit is known from disk or from a loaded copy,
    // and returns 5 only when neither exists.
    if (!Exists(unit.fragment()) && !unit.Loaded()) {
      std::cerr << "Failed to stop " << unit.unit() << ": Unit " << unit.unit() << " not loaded.\n";
      return 5;
    }
    return 0;
  }
  ::kill(static_cast<pid_t>(monitor), SIGTERM);
  while (unit.Monitor() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

std::string ExecStartValue(const UnitConfig& cfg, long main_pid) {
  std::string out;
  for (const auto& argv : cfg.exec_start) {
    std::string joined;
    for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
    if (!out.empty()) out += " ";
    out += "{ path=" + argv.front() + " ; argv[]=" + joined + " ; ignore_errors=no ; start_time=[n/a] ; " +
           "stop_time=[n/a] ; pid=" + std::to_string(main_pid) + " ; code=(null) ; status=0/0 }";
  }
  return out;
}

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::string Property(const UnitState& unit, const std::string& name) {
  auto [active, sub, pid] = unit.State();
  if (name == "ActiveState") return active;
  if (name == "SubState") return sub;
  if (name == "MainPID") return std::to_string(pid);
  if (name == "Id") return unit.unit();
  // State properties were answered above without touching the configuration. From here on the
  // loaded copy is used, and created if there is none. UnitFileState is the exception and reads
  // the disk.
  auto files = unit.Loaded();
  if (name == "LoadState") return files ? "loaded" : "not-found";
  if (name == "UnitFileState") {
    auto disk = unit.ReadDisk();
    if (!disk) return "";
    std::string error;
    auto cfg = ParseUnit(*disk, &error);
    if (!cfg || !cfg->has_install) return "static";
    return Exists(unit.dir() + "/enabled") ? "enabled" : "disabled";
  }
  if (!files) return "";
  std::string error;
  auto cfg = ParseUnit(*files, &error);
  if (!cfg) return "";
  if (name == "FragmentPath") return files->fragment_path;
  if (name == "DropInPaths") return Joined(cfg->drop_in_paths);
  if (name == "ExecStart") return ExecStartValue(*cfg, pid);
  if (name == "WorkingDirectory") return cfg->working_directory;
  if (name == "User") return cfg->user;
  if (name == "Group") return cfg->group;
  if (name == "Environment") {
    std::vector<std::string> quoted;
    for (const auto& e : cfg->environment) quoted.push_back(ShowQuote(e));
    return Joined(quoted);
  }
  if (name == "EnvironmentFiles") {
    std::string out;
    for (const auto& f : cfg->environment_files) {
      out += (out.empty() ? "" : "\n") + f.path + " (ignore_errors=" + (f.ignore_missing ? "yes" : "no") + ")";
    }
    return out;
  }
  if (name == "Requires") return Joined(cfg->requires_units);
  if (name == "Wants") return Joined(cfg->wants);
  if (name == "After") return Joined(cfg->after);
  if (name == "Restart") return cfg->restart;
  if (name == "RestartUSec") return FormatTimespan(cfg->restart_usec);
  if (name == "StartLimitBurst") return std::to_string(cfg->start_limit_burst);
  if (name == "StartLimitIntervalUSec") return FormatTimespan(cfg->start_limit_interval_usec);
  return "";
}

int Show(const Paths& paths, const Command& cmd) {
  for (const auto& u : cmd.units) {
    UnitState unit(paths, u);
    for (const auto& p : cmd.properties) {
      int status = 0;
      // A match ends the whole call, even with status 0: values already printed stay, and later
      // properties and units are not answered.
      if (Fault(paths, {"show:" + p}, &status)) return status;
      const std::string v = Property(unit, p);
      std::cout << (cmd.value ? v : p + "=" + v) << "\n";
    }
  }
  return 0;
}

int EnableDisable(const Command& cmd, const UnitState& unit) {
  // Uses the files on disk, so a unit can be enabled before any daemon-reload.
  auto disk = unit.ReadDisk();
  if (!disk) {
    std::cerr << "Failed to " << cmd.verb << " unit: Unit file " << unit.unit() << " does not exist.\n";
    return 1;
  }
  std::string error;
  auto cfg = ParseUnit(*disk, &error);
  if (!cfg || !cfg->has_install) {
    std::cerr << "The unit files have no installation config (WantedBy=, RequiredBy=, Also=,\n"
                 "Alias= settings in the [Install] section, and DefaultInstance= for template\n"
                 "units). This means they are not meant to be enabled or disabled using systemctl.\n";
    return 0;
  }
  MakeDirs(unit.dir());
  // This marker file is the whole enabled state. The messages speak of symlinks, but none is
  // created or removed. Repeating the same verb prints nothing and returns 0.
  const std::string marker = unit.dir() + "/enabled";
  if (cmd.verb == "enable") {
    if (!Exists(marker)) {
      WriteFile(marker, "");
      std::cerr << "Created symlink /etc/systemd/system/multi-user.target.wants/" << unit.unit() << " → "
                << unit.fragment() << ".\n";
    }
  } else if (Exists(marker)) {
    ::unlink(marker.c_str());
    std::cerr << "Removed \"/etc/systemd/system/multi-user.target.wants/" << unit.unit() << "\".\n";
  }
  return 0;
}

void Log(const Paths& paths, const std::vector<std::string>& args) {
  if (paths.log_path.empty()) return;
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  std::string line = std::string(cwd) + "\t";
  for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  std::ofstream(paths.log_path, std::ios::app) << line << "\n";
}

}  // namespace

int Main(const Paths& paths, const std::vector<std::string>& args) {
  Log(paths, args);
  Command cmd;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--quiet" || a == "-q") {
      cmd.quiet = true;
    } else if (a == "--value") {
      cmd.value = true;
    } else if (a.starts_with("--property=")) {
      std::string list = a.substr(11);
      // Splits at commas and drops empty parts: "A,,B" gives A and B. The last part moves p past
      // the end, which stops the loop.
      for (size_t p = 0; p <= list.size();) {
        size_t c = list.find(',', p);
        if (c == std::string::npos) c = list.size();
        if (c > p) cmd.properties.push_back(list.substr(p, c - p));
        p = c + 1;
      }
    } else if ((a == "-p" || a == "--property") && i + 1 < args.size()) {
      cmd.properties.push_back(args[++i]);
    } else if (a.starts_with("-")) {
      // --no-pager, --no-block, --system and the like change nothing here.
    } else if (cmd.verb.empty()) {
      cmd.verb = a;
    } else {
      cmd.units.push_back(UnitName(a));
    }
  }
  std::vector<std::string> keys;
  for (const auto& u : cmd.units) keys.push_back(cmd.verb + "@" + u);
  keys.push_back(cmd.verb);
  int status = 0;
  if (cmd.verb != "show" && Fault(paths, keys, &status)) return status;

  if (cmd.verb == "daemon-reload") {
    MakeDirs(paths.state_dir + "/loaded");
    if (DIR* d = ::opendir((paths.state_dir + "/loaded").c_str())) {
      // Collects the names before reloading, because Reload renames and deletes files in the
      // directory being read. Only units with a loaded copy are refreshed; others are read when
      // first needed.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      ::closedir(d);
      for (const auto& n : names) UnitState(paths, n).Reload();
    }
    return 0;
  }
  if (cmd.verb == "show") return Show(paths, cmd);
  if (cmd.units.empty()) {
    std::cerr << "Too few arguments.\n";
    return 1;
  }
  int result = 0;
  for (const auto& u : cmd.units) {
    UnitState unit(paths, u);
    int r = 0;
    if (cmd.verb == "start") {
      r = Start(paths, unit);
    } else if (cmd.verb == "stop") {
      r = Stop(unit);
    } else if (cmd.verb == "restart") {
      r = Stop(unit);
      if (r == 0) r = Start(paths, unit);
    } else if (cmd.verb == "is-active" || cmd.verb == "status") {
      auto [active, sub, pid] = unit.State();
      if (cmd.verb == "status") {
        std::cout << "* " << unit.unit() << " - fake unit\n     Active: " << active << " (" << sub << ")\n";
        if (pid != 0) std::cout << "   Main PID: " << pid << "\n";
      } else if (!cmd.quiet) {
        std::cout << active << "\n";
      }
      // Everything but "active" gives 3, including "activating" during a restart delay.
      r = active == "active" ? 0 : 3;
    } else if (cmd.verb == "enable" || cmd.verb == "disable") {
      r = EnableDisable(cmd, unit);
    } else if (cmd.verb == "reset-failed") {
      // Removing the file makes State fall back to "inactive". A live monitor still owns its state
      // file, so that one is left alone.
      if (unit.Monitor() == 0) ::unlink((unit.dir() + "/state").c_str());
    } else {
      std::cerr << "Unknown command verb " << cmd.verb << ".\n";
      return 1;
    }
    // Keeps the first failure as the exit status while the remaining units are still processed.
    if (r != 0 && result == 0) result = r;
  }
  return result;
}

void StopAll(const std::string& state_dir) {
  // The unit directory can stay empty, because stopping a live monitor needs only the files under
  // the state directory.
  Paths paths{state_dir, "", ""};
  if (DIR* d = ::opendir((state_dir + "/units").c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : names) {
      UnitState unit(paths, n);
      if (unit.Monitor() != 0) Stop(unit);
    }
  }
}

// Must be called before the units are started: each monitor reads the owner file once, at its own
// start.
void BindToOwner(const std::string& state_dir) {
  MakeDirs(state_dir);
  auto self = ReadProc(::getpid());
  WriteFile(state_dir + "/owner", std::to_string(::getpid()) + " " + std::to_string(self ? self->start : 0) + "\n");
}

long MainPID(const std::string& state_dir, const std::string& unit) {
  Paths paths{state_dir, "", ""};
  return std::get<2>(UnitState(paths, UnitName(unit)).State());
}

}  // namespace fakesystemctl::manager
