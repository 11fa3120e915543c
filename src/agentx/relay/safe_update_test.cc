/*
 * Checks the safe-update wiring in three parts: the bindings between a configuration and a
 * probation envelope, the adapter between the executor and the quiesce lifecycle, and the
 * probation steps over a gateway client. The binding cases start from a matching pair and break
 * one value at a time, so each error text is tied to one cause. The adapter runs over a real
 * lifecycle with a fake coordinator beneath it, and the steps run over a real client that talks to
 * a fake gateway on loopback. In those two parts the order of calls matters, because each check
 * relies on the state left by the calls before it.
 */
#include "agentx/relay/safe_update.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "agentx/quiesce/barriers.h"
#include "testing/fakegateway/fake_gateway.h"

namespace agentx::relay {
namespace {

update::ChildRuntimeContext Child() {
  update::ChildRuntimeContext c;
  auto& e = c.envelope;
  e.instance_root = "/srv/instances/shop";
  e.credential_generation = 2;
  e.current.version = "1.0.26";
  e.current.channel = "stable";
  e.current.os = "linux";
  e.current.arch = "amd64";
  return c;
}

config::Config Bound() {
  config::Config cfg;
  cfg.control.enabled = true;
  cfg.control.child_token = "child-token";
  cfg.control.credential_generation = 2;
  cfg.control.channel = "stable";
  cfg.control.trusted_instance_root = "/srv/instances/shop";
  return cfg;
}

TEST(SafeUpdateBindings, EachCheckWithItsText) {
  // `edit` changes a matching pair in place; an empty `want` means that validation must pass.
  struct Case {
    const char* name;
    std::function<void(config::Config&, update::ChildRuntimeContext&)> edit;
    const char* want;
  };
  // The roots are compared without dropping a trailing slash: "/srv/instances/shop/" does not
  // match "/srv/instances/shop". The "windows" row changes the envelope and leaves the build as it
  // is, so it expects the test itself to run on another system.
  const Case cases[] = {
      {"bound", [](auto&, auto&) {}, ""},
      {"control off", [](auto& c, auto&) { c.control.enabled = false; },
       "safe update control credential is not configured"},
      {"blank child token", [](auto& c, auto&) { c.control.child_token = "  "; },
       "safe update control credential is not configured"},
      {"root with trailing slash", [](auto& c, auto&) { c.control.trusted_instance_root += "/"; },
       "safe update instance root binding mismatch"},
      {"other root", [](auto& c, auto&) { c.control.trusted_instance_root = "/srv/other"; },
       "safe update instance root binding mismatch"},
      {"other generation", [](auto& c, auto&) { c.control.credential_generation = 3; },
       "safe update control binding mismatch"},
      {"other channel", [](auto& c, auto&) { c.control.channel = "pilot"; }, "safe update control binding mismatch"},
      {"other build", [](auto&, auto& x) { x.envelope.current.version = "1.0.27"; },
       "safe update binary release binding mismatch"},
      {"windows", [](auto&, auto& x) { x.envelope.current.os = "windows"; },
       "safe update binary release binding mismatch"},
  };
  // Both sides are built anew for each row, otherwise one row's broken binding would carry over
  // into the next.
  for (const auto& c : cases) {
    config::Config cfg = Bound();
    update::ChildRuntimeContext child = Child();
    c.edit(cfg, child);
    auto st = validateSafeUpdateBindings(&cfg, &child, "1.0.26");
    // A passing status has no error to read, so it is mapped to the empty text that the "bound"
    // row wants.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.name;
  }
  EXPECT_FALSE(validateSafeUpdateBindings(nullptr, nullptr, "1.0.26"));
}

// A coordinator stand-in: hands out tickets and counts resumes.
class FakeCoordinator : public quiesce::RuntimeQuiescer {
 public:
  // Succeeds on each call, so a refused second quiesce must come from the lifecycle above and not
  // from here.
  quiesce::QuiesceOutcome BeginQuiesce(const base::Context&, std::string_view) override {
    auto t = std::make_shared<quiesce::Ticket>(nullptr, std::vector<uint64_t>{1}, 1, quiesce::Snapshot{});
    return {t, base::Ok()};
  }
  // Accepts whatever ticket it is given without comparing it, which leaves ticket checks to the
  // layers above.
  base::Status Resume(const quiesce::TicketPtr&) override {
    ++resumes;
    return base::Ok();
  }
  int resumes = 0;
};

TEST(ChildQuiescerAdapter, ResumesOnlyTheHeldTicket) {
  FakeCoordinator coord;
  quiesce::RuntimeQuiesceLifecycle lifecycle(
      &coord, [](const base::Context&, uint64_t) { return base::Ok(); }, std::chrono::seconds(1));
  childQuiescerAdapter adapter(&lifecycle);
  base::Context ctx;
  auto [handle, st] = adapter.BeginQuiesce(ctx, "remote-update");
  ASSERT_TRUE(st);
  ASSERT_TRUE(handle && handle->ticket);
  EXPECT_TRUE(lifecycle.IsQuiescing());

  // A second quiesce while one is in force: an empty handle that cannot be
  // resumed.
  auto [second, st2] = adapter.BeginQuiesce(ctx, "remote-update");
  EXPECT_FALSE(st2);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->ticket);
  EXPECT_EQ(adapter.ResumeAfterFreshReady(ctx, second).error().Message(), "invalid runtime quiesce ticket");

  EXPECT_TRUE(adapter.ResumeAfterFreshReady(ctx, handle));
  // Exactly one shows that the attempt with the empty handle did not reach the coordinator.
  EXPECT_EQ(coord.resumes, 1);
  EXPECT_FALSE(lifecycle.IsQuiescing());
  // The ticket is no longer the lifecycle's.
  EXPECT_EQ(adapter.ResumeAfterFreshReady(ctx, handle).error().Message(), "runtime quiesce ticket binding mismatch");
  // Without a lifecycle the adapter must return an error and not dereference the null pointer.
  childQuiescerAdapter none(nullptr);
  EXPECT_EQ(none.BeginQuiesce(ctx, "x").second.error().Message(), "runtime quiesce lifecycle is not configured");
}

// Lets a status be compared as text either way: an unexpected success shows up as "ok" and error()
// is not called on it.
std::string TextOf(const base::Status& st) { return st ? std::string("ok") : st.error().Message(); }

// The gateway steps over the real client and a gateway: probation opens a
// session that is ready but neither connected nor with report workers; only
// activation opens them, after which the last step refuses.
TEST(AgentProbationSteps, GatewayStepsOverTheRealClient) {
  auto gw = fakegateway::FakeGateway::Start();
  ASSERT_TRUE(gw) << gw.error().Message();
  auto handler = [](const kvel::v1::ReportMessage&) { return base::Status(base::Ok()); };
  auto client = client::NewGWClient(fmt::format("127.0.0.1:{}", (*gw)->Port()), "agent-1", "token-1", handler,
                                    base::log::Logger());
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  // The session context is given at construction, apart from the context passed to each step. The
  // null database makes the database step fail by itself while the gateway steps still work.
  agentProbationSteps steps(client.get(), root, nullptr);
  base::Context step_ctx;
  EXPECT_EQ(TextOf(steps.CheckDatabaseReadOnly(step_ctx)), "probation database is not configured");

  ASSERT_TRUE(steps.CheckGatewayReady(step_ctx));
  EXPECT_TRUE(client->GatewayReady());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->ReportWorkersReady());
  // Confirms from the gateway's side that probation really authenticated, and not just that the
  // client reports itself ready.
  EXPECT_TRUE((*gw)->WaitForAuth(1));
  ASSERT_TRUE(steps.PrepareReportWorker(step_ctx));

  ASSERT_TRUE(client->ActivateProbation());
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(client->ReportWorkersReady());
  EXPECT_EQ(TextOf(steps.PrepareReportWorker(step_ctx)), "Gateway report worker opened before activation");

  // The session's context already ended; no gateway at all.
  cancel_root();
  // step_ctx was not cancelled, so the refusal comes from the session context held by the steps.
  EXPECT_EQ(TextOf(steps.CheckGatewayReady(step_ctx)),
            "probation Gateway session context is not live: context canceled");
  (void)client->Close();
  agentProbationSteps none(nullptr, base::Context::Background(), nullptr);
  EXPECT_EQ(TextOf(none.CheckGatewayReady(step_ctx)), "probation Gateway is not configured");
  // A missing client gives the same text as workers that opened too early.
  EXPECT_EQ(TextOf(none.PrepareReportWorker(step_ctx)), "Gateway report worker opened before activation");
}

// A gateway that refuses the session: the connect error as it is.
TEST(AgentProbationSteps, RefusedSessionFailsTheStep) {
  auto gw = fakegateway::FakeGateway::Start();
  ASSERT_TRUE(gw) << gw.error().Message();
  (*gw)->SetAuthPolicy([](const kvel::v1::Auth&) {
    // Set before the client connects, so that its first authentication already meets the refusal.
    return fakegateway::AuthReply::Refuse(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token"));
  });
  auto handler = [](const kvel::v1::ReportMessage&) { return base::Status(base::Ok()); };
  auto client = client::NewGWClient(fmt::format("127.0.0.1:{}", (*gw)->Port()), "agent-1", "token-1", handler,
                                    base::log::Logger());
  agentProbationSteps steps(client.get(), base::Context::Background(), nullptr);
  auto st = steps.CheckGatewayReady(base::Context::Background());
  ASSERT_FALSE(st);
  // Looks for the gateway's reason inside the message, which leaves the wording around it free to
  // change.
  EXPECT_NE(st.error().Message().find("bad token"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(client->GatewayReady());
  (void)client->Close();
}

}  // namespace
}  // namespace agentx::relay
