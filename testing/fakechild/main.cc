// kvel-fakechild: what the supervisor starts in place of the agent in
// tests. Its script is the file named by AGENT_CONFIG, one "key=value" per
// line:
//   report=<path>   where to write what it observed (appended, one JSON
//                   object per start)
//   ready=ok|never|wrong   answer probation, never connect, or connect with
//                   another boot nonce
//   sample=ok|noack|fail|silent   how to answer health samples
//   after_activate=<exit code>    leave with that code right after
//                   activation (42 is a handoff)
//   term=ignore     ignore SIGTERM (so only SIGKILL ends it)
//   usr1_exit=<exit code>   leave with that code on SIGUSR1 (a test's way
//                   to end an old child with the handoff status 42)
// Without a script line the defaults are ready=ok, sample=ok, no exit.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "agentx/update/ipc.h"

extern char** environ;

namespace {

using agentx::update::Conn;
using agentx::update::IPCIdentity;
using agentx::update::ProbationWireMessage;

std::map<std::string, std::string> Script(const char* path) {
  std::map<std::string, std::string> out;
  if (path == nullptr) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string ReadStdin() {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(0, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

void Report(const std::string& path, int argc, char** argv, const std::string& stdin_bytes) {
  if (path.empty()) return;
  nlohmann::ordered_json j;
  j["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) j["argv"].push_back(argv[i]);
  j["env"] = nlohmann::json::array();
  for (char** e = environ; *e; ++e) j["env"].push_back(*e);
  j["uid"] = ::getuid();
  j["euid"] = ::geteuid();
  j["gid"] = ::getgid();
  gid_t groups[64];
  int n = ::getgroups(64, groups);
  j["groups"] = nlohmann::json::array();
  for (int i = 0; i < n; ++i) j["groups"].push_back(groups[i]);
  j["pid"] = ::getpid();
  j["pgid"] = ::getpgid(0);
  j["stdin"] = stdin_bytes;
  std::ofstream out(path, std::ios::app);
  out << j.dump() << "\n";
}

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ProbationWireMessage Message(const std::string& action, const IPCIdentity& id) {
  ProbationWireMessage m;
  m.schema = std::string(agentx::update::kProbationIPCSchema);
  m.action = action;
  m.identity = id;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  auto script = Script(std::getenv("AGENT_CONFIG"));
  if (script["term"] == "ignore") ::signal(SIGTERM, SIG_IGN);
  if (!script["usr1_exit"].empty()) {
    static int usr1_code = std::atoi(script["usr1_exit"].c_str());
    ::signal(SIGUSR1, [](int) { _exit(usr1_code); });
  }
  const std::string envelope = ReadStdin();
  Report(script["report"], argc, argv, envelope);
  if (script["ready"] == "never") {
    for (;;) ::pause();
  }
  auto e = nlohmann::json::parse(envelope, nullptr, false);
  if (e.is_discarded()) return 3;
  IPCIdentity id{e.value("boot_nonce", ""),        ::getpid(),
                 e.value("process_generation", 0), e.value("release_id", 0),
                 e.value("descriptor_digest", ""), e.value("child_digest", "")};
  auto path = agentx::update::ProbationTransportAddress(e.value("instance_root", ""), id);
  if (!path) return 4;
  if (script["ready"] == "wrong") id.boot_nonce = std::string(64, '0');
  int fd = -1;
  for (int i = 0; i < 2400 && fd < 0; ++i) {  // 60 s at 25 ms
    fd = Dial(*path);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (fd < 0) return 5;
  Conn c(fd);
  if (!agentx::update::WriteBootstrapIPCFrame(c, Message("ready", id))) return 6;
  ProbationWireMessage m;
  if (!agentx::update::ReadBootstrapIPCFrame(c, m) || !agentx::update::ValidProbationResponse("ready", m, id)) return 7;
  if (!agentx::update::ReadBootstrapIPCFrame(c, m) || !agentx::update::ValidProbationRequest("activate", m, id))
    return 8;
  ProbationWireMessage ack = Message("activate", id);
  ack.ok = true;
  if (!agentx::update::WriteBootstrapIPCFrame(c, ack)) return 9;
  if (!script["after_activate"].empty()) return std::atoi(script["after_activate"].c_str());
  const std::string mode = script["sample"];
  while (agentx::update::ReadBootstrapIPCFrame(c, m)) {
    if (!agentx::update::ValidProbationRequest("sample", m, id)) return 10;
    if (mode == "silent") {
      for (;;) ::pause();
    }
    ProbationWireMessage out = Message("sample", id);
    if (mode == "fail") {
      out.error_code = "sample_failed";
    } else {
      out.ok = true;
      out.sample = agentx::update::StabilitySample{true, true, mode != "noack"};
    }
    if (!agentx::update::WriteBootstrapIPCFrame(c, out)) return 11;
  }
  for (;;) ::pause();  // the supervisor went away; wait to be stopped
}
