// A whole supervised installation on this machine, for the end-to-end tests
// and the update benchmark: kvel-agent-bootstrap (the program) supervising
// the real kvel-agent as a child account made for the run, relaying from a
// test database table to the fake gateway process, and the fake control
// plane over HTTPS answering both the agent and the supervisor. Release 1
// (this build's agent) is installed; release 2 (the agent built with the
// next version, or a child that fails at once) is offered as an update
// command once Offer() is called.
//
// Needs root, useradd/userdel/setfacl and a private /run (private-run.sh);
// Prepare() reports what is missing. The destructor stops every process the
// rig started (by pid), drops the table, removes the account and the
// temporary directory.
//
// Threading: one test thread drives the rig; the inserter and the sends
// watcher are the rig's own threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentx/control/wire.h"
#include "base/error.h"
#include "sqldb/sqldb.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"
#include "testing/testdb/testdb.h"

namespace e2e {

struct RigOptions {
  testdb::Server db;
  std::string agent_binary;       // release 1: this build's kvel-agent
  std::string next_agent_binary;  // release 2 when healthy
  std::string next_version;       // the version the next binary was built with
  std::string current_version;    // the version of agent_binary
  std::string bootstrap_binary;
  std::string gateway_binary;  // kvel-fakegatewayd
  std::string devset_key;      // PEM of the release signing key the builds trust
  bool next_fails = false;     // release 2's child ends with status 1 at once
};

// One send of the fake gateway as the watcher saw it appear.
struct Send {
  std::string session;
  std::string seq;
  std::chrono::steady_clock::time_point seen;
};

inline constexpr int64_t kCommandID = 31;

class SupervisedRig {
 public:
  explicit SupervisedRig(RigOptions options);
  ~SupervisedRig();
  SupervisedRig(const SupervisedRig&) = delete;
  SupervisedRig& operator=(const SupervisedRig&) = delete;

  // Account, layout, releases, configurations, table, gateway, control
  // plane. An error names what failed; Skip() tells whether it was a missing
  // facility (not root, no private /run) rather than a fault.
  base::Status Prepare();
  bool Skip() const { return skip_; }

  // Starts the program and waits until it wrote its readiness marker.
  base::Status StartSupervisor();
  // SIGTERM and the program's exit status (-1 when it did not exit in time
  // or was killed by a signal).
  int StopSupervisor();
  pid_t supervisor_pid() const { return supervisor_pid_; }

  base::Status AddRows(int from, int to);
  std::map<int, std::string> Statuses();
  int CountStatus(const std::string& status);

  // Inserts two rows every 20 ms after row `after` from a thread of its
  // own until stopped; StopInserting returns the highest row id inserted.
  void StartInserting(int after);
  int LastRow() const { return last_row_.load(); }
  int StopInserting();

  // From now on the agent's heartbeats announce the update command.
  void Offer();

  // The sends the gateway logged, in order, each with when the watcher saw
  // it (it looks every 5 ms).
  std::vector<Send> Sends();
  // How often each row id was sent.
  std::map<std::string, int> SendCounts();

  // Processes running as the child account, and the program each runs.
  std::vector<std::pair<pid_t, std::string>> Children() const;

  fakecontrol::FakeControlPlane& control() { return *control_; }
  const std::string& root() const { return root_; }
  const std::string& service_id() const { return service_id_; }
  const agentx::control::ReleaseRef& current() const { return r1_; }
  const agentx::control::ReleaseRef& next() const { return r2_; }
  // Where the program's (and its children's) output goes.
  std::string OutputText() const;
  uid_t child_uid() const { return uid_; }

 private:
  base::Status MakeAccount();
  base::Status MakeLayout();
  base::Status MakeNextRelease();
  base::Status WriteConfigs();
  base::Status MakeTable();
  base::Status StartGateway();
  void ServeControl();
  agentx::control::Claim TheClaim() const;
  void Watch(std::stop_token st);

  RigOptions o_;
  bool skip_ = false;
  std::string dir_;  // everything of the run lives here
  std::string account_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string base_, root_, service_id_ = "svc-1", agent_id_ = "agent-1";
  std::string agent_config_, bootstrap_config_, token_file_, ca_file_, out_file_;
  std::string sends_file_;
  agentx::control::ReleaseRef r1_, r2_;
  agentx::control::DescriptorEnvelope envelope_;
  std::string archive_;
  std::unique_ptr<fakecontrol::FakeControlPlane> control_;
  std::unique_ptr<testcerts::TestPkiFiles> pki_;
  std::mutex db_mu_;
  std::unique_ptr<sqldb::Conn> db_;
  std::string table_;
  pid_t gateway_pid_ = -1;
  int gateway_port_ = 0;
  pid_t supervisor_pid_ = -1;

  std::mutex mu_;
  bool offered_ = false, claimed_ = false;
  std::vector<Send> sends_;
  size_t sends_offset_ = 0;
  std::jthread watcher_;

  std::atomic<int> last_row_{0};
  std::jthread inserter_;
};

}  // namespace e2e
