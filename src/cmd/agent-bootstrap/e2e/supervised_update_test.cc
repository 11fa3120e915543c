// kvel-agent-bootstrap supervising the real kvel-agent through an update
// while rows keep arriving: the agent claims the command, downloads and
// stages the signed release and hands over; the supervisor verifies the set,
// starts the next build in probation, activates it and reports the outcome.
// A release whose child cannot start is rolled back to the running one.
// Over the whole run every row is sent exactly once.
//
// Runs as root with a private /run (private-run.sh) and the test databases;
// skips otherwise (fails without databases when they are required).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentx/bootstrap/ready_marker.h"
#include "agentx/bootstrap/store.h"
#include "agentx/control/digest.h"
#include "supervised_rig.h"
#include "testing/support/eventually.h"
#include "testing/testdb/testdb.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using fakecontrol::Op;
using testsupport::Eventually;

RigOptions Options(const testdb::Server& db, bool next_fails) {
  RigOptions o;
  o.db = db;
  o.agent_binary = KVEL_AGENT_BINARY;
  o.next_agent_binary = KVEL_AGENT_NEXT_BINARY;
  o.current_version = KVEL_VERSION;
  o.next_version = KVEL_NEXT_VERSION;
  o.bootstrap_binary = KVEL_BOOTSTRAP_BINARY;
  o.gateway_binary = KVEL_FAKEGATEWAYD_BINARY;
  o.devset_key = KVEL_SOURCE_DIR "/testing/releasekit/devset/release-active.pem";
  o.next_fails = next_fails;
  return o;
}

class SupervisedUpdateTest : public ::testing::Test {
 protected:
  // The rig prepared, the supervisor serving release 1 and relaying the
  // first rows.
  void Start(const testdb::Server& db, bool next_fails) {
    rig_ = std::make_unique<SupervisedRig>(Options(db, next_fails));
    auto st = rig_->Prepare();
    if (!st && rig_->Skip()) GTEST_SKIP() << st.error().Message();
    ASSERT_TRUE(st) << st.error().Message();
    st = rig_->StartSupervisor();
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(rig_->AddRows(1, 40));
    ASSERT_TRUE(Eventually([&] { return rig_->CountStatus("3") == 40; }, 120s)) << rig_->OutputText();
  }

  // The supervisor's requests other than heartbeats and renewals, as
  // "path expected>phase".
  std::vector<std::string> SupervisorMutations() {
    std::vector<std::string> out;
    for (const auto& r : rig_->control().Requests()) {
      if (r.Header("x-control-actor") != "supervisor" || r.op == Op::kHeartbeat || r.op == Op::kRenewLease) continue;
      auto j = nlohmann::json::parse(r.body);
      out.push_back(r.path + " " + std::string(j["expected_phase"]) + ">" +
                    std::string(j.contains("phase") ? j["phase"] : j["terminal_phase"]));
      EXPECT_EQ(r.Header("x-command-lease-epoch"), "2") << r.path;
    }
    return out;
  }
  size_t SupervisorCount(Op op) {
    size_t n = 0;
    for (const auto& r : rig_->control().RequestsFor(op)) n += r.Header("x-control-actor") == "supervisor";
    return n;
  }
  std::vector<std::string> AgentProgress() {
    std::vector<std::string> out;
    for (const auto& r : rig_->control().RequestsFor(Op::kProgress)) {
      out.push_back(nlohmann::json::parse(r.body).value("phase", ""));
    }
    return out;
  }

  // Rows keep coming until the serving child relayed some inserted after
  // the outcome; then every row must be relayed, each exactly once.
  void DrainAndCheckRows() {
    const int after_outcome = rig_->LastRow() + 20;
    ASSERT_TRUE(Eventually([&] { return rig_->LastRow() >= after_outcome; }, 60s));
    const int last = rig_->StopInserting();
    ASSERT_TRUE(Eventually([&] { return rig_->CountStatus("3") == last; }, 120s))
        << rig_->CountStatus("3") << " of " << last << " done\n"
        << rig_->OutputText();
    const auto statuses = rig_->Statuses();
    ASSERT_EQ(statuses.size(), size_t(last));
    const auto sends = rig_->SendCounts();
    EXPECT_EQ(sends.size(), size_t(last));
    for (const auto& [seq, n] : sends) EXPECT_EQ(n, 1) << "row " << seq << " sent " << n << " times";
  }

  // Offers the next release while rows keep arriving, waits for the
  // supervisor's outcome, then checks every row. Callers stop on a skip or a
  // fatal failure.
  void UpdateUnderLoad(const testdb::Server& db, bool next_fails) {
    Start(db, next_fails);
    if (IsSkipped() || HasFatalFailure()) return;
    rig_->StartInserting(40);
    rig_->Offer();
    ASSERT_TRUE(
        Eventually([&] { return SupervisorCount(Op::kResult) > 0 || SupervisorCount(Op::kReconcile) > 0; }, 300s))
        << rig_->OutputText();
    DrainAndCheckRows();
  }

  // Exactly one child runs, and it is `release`'s program.
  void ExpectOnlyChildOf(const agentx::control::ReleaseRef& release) {
    auto children = rig_->Children();
    ASSERT_EQ(children.size(), 1u) << rig_->OutputText();
    EXPECT_NE(children[0].second.find(release.target_digest), std::string::npos) << children[0].second;
  }

  // SIGTERM ends the supervisor and its child.
  void StopSupervisorAndChild() {
    EXPECT_EQ(rig_->StopSupervisor(), 0) << rig_->OutputText();
    EXPECT_TRUE(Eventually([&] { return rig_->Children().empty(); }, 30s));
  }

  std::unique_ptr<SupervisedRig> rig_;
};

TEST_F(SupervisedUpdateTest, UpdateCommitsToTheNextBuildWithoutLosingOrRepeatingARow) {
  KVEL_TESTDB_SERVER(db, testdb::Kind::kMariaDB);
  UpdateUnderLoad(db, false);
  if (IsSkipped() || HasFatalFailure()) return;
  ExpectOnlyChildOf(rig_->next());
  if (HasFatalFailure()) return;

  auto store = agentx::bootstrap::OpenStore(rig_->root(), rig_->service_id());
  ASSERT_TRUE(store) << store.error().Message();
  auto m = (*store)->CurrentManifest();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->generation, 2u);
  EXPECT_EQ(m->active, rig_->next());
  ASSERT_TRUE(m->previous.has_value());
  EXPECT_EQ(*m->previous, rig_->current());
  std::vector<std::string> phases;
  auto transitions = (*store)->Transitions(kCommandID);
  ASSERT_TRUE(transitions);
  for (const auto& t : *transitions) phases.push_back(t.phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"intent_written", "candidate_staged", "probation_ready", "activated",
                                              "stabilizing", "committed"}));

  // The agent's side: claim, download, handoff; the supervisor's side: the
  // activation's phases, then the result.
  EXPECT_EQ(AgentProgress(),
            (std::vector<std::string>{"downloading", "verified", "draining", "prepared", "handoff_pending"}));
  EXPECT_EQ(rig_->control().Count(Op::kHandoffCommit), 1u);
  EXPECT_EQ(SupervisorMutations(), (std::vector<std::string>{
                                       "/commands/31/supervisor-progress handoff_committed>activation_intent",
                                       "/commands/31/supervisor-progress activation_intent>probation",
                                       "/commands/31/supervisor-progress probation>activation_committed",
                                       "/commands/31/supervisor-progress activation_committed>stabilizing",
                                       "/commands/31/result stabilizing>succeeded",
                                   }));
  auto result = nlohmann::json::parse(rig_->control().RequestsFor(Op::kResult).back().body);
  EXPECT_EQ(result["idempotency_key"], "supervisor:terminal:31:succeeded");
  EXPECT_EQ(result["activation_generation"], 2);
  EXPECT_EQ(result["terminal_payload_hash"],
            agentx::control::SHA256Hex(R"({"local_phase":"committed","manifest_generation":2})"));

  // The runtime's ready marker goes with the supervisor.
  StopSupervisorAndChild();
  EXPECT_FALSE(agentx::bootstrap::ReadRuntimeReadyMarker(rig_->root()));
}

TEST_F(SupervisedUpdateTest, ReleaseWhoseChildCannotStartRollsBackAndTheOldReleaseRelaysOn) {
  KVEL_TESTDB_SERVER(db, testdb::Kind::kPostgres);
  UpdateUnderLoad(db, true);
  if (IsSkipped() || HasFatalFailure()) return;
  ExpectOnlyChildOf(rig_->current());
  if (HasFatalFailure()) return;
  auto store = agentx::bootstrap::OpenStore(rig_->root(), rig_->service_id());
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->LatestTransition(kCommandID)->phase, "rolled_back");
  auto m = (*store)->CurrentManifest();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->generation, 1u);
  EXPECT_EQ(m->active, rig_->current());
  auto mutations = SupervisorMutations();
  ASSERT_FALSE(mutations.empty());
  EXPECT_EQ(mutations.front(), "/commands/31/supervisor-progress handoff_committed>activation_intent");
  EXPECT_TRUE(mutations.back().ends_with(">rolled_back")) << mutations.back();

  StopSupervisorAndChild();
}

}  // namespace
}  // namespace e2e
