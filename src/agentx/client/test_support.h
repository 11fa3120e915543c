// Shared fixtures of the client's tests: a fake gateway, a client with short
// time limits, and waiting helpers (tests wait for events, never sleep).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agentx/client/clock.h"
#include "agentx/client/gw_client.h"
#include "base/log.h"
#include "testing/fakegateway/fake_gateway.h"

namespace agentx::client::testing {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `limit` passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline GWClientOptions FastOptions(const std::string& addr) {
  GWClientOptions o;
  o.addr = addr;
  o.agent_id = "agent-1";
  o.token = "tok-secret";
  o.dial_timeout = 5s;
  o.ready_timeout = 5s;
  o.send_ack_timeout = 5s;
  return o;
}

inline kvel::v1::CanonicalMessage Msg(const std::string& seq) {
  kvel::v1::CanonicalMessage m;
  m.set_source_seq(seq);
  m.set_agent_id("agent-1");
  m.set_phone("01012345678");
  m.set_message("hello");
  return m;
}

class ClientFixture : public ::testing::Test {
 protected:
  void StartGateway(fakegateway::Options options = {}) {
    auto gw = fakegateway::FakeGateway::Start(std::move(options));
    ASSERT_TRUE(gw.has_value()) << gw.error().Message();
    gw_ = std::move(*gw);
  }
  void SetUp() override { StartGateway(); }
  void TearDown() override {
    if (client_) (void)client_->Close();
    client_.reset();
    gw_.reset();
  }

  GWClient& MakeClient(GWClientOptions o, ReportHandler handler = nullptr) {
    sink_ = std::make_shared<base::log::MemorySink>();
    client_ = std::make_unique<GWClient>(std::move(o), std::move(handler),
                                         base::log::Logger(sink_, base::log::Level::kDebug));
    return *client_;
  }
  GWClient& MakeClient(ReportHandler handler = nullptr) { return MakeClient(FastOptions(gw_->Address()), handler); }

  bool LogHas(const std::string& needle) const { return sink_ && sink_->Text().find(needle) != std::string::npos; }

  // Virtual time for the tests that pass it to their client; it outlives
  // the client, which TearDown closes first.
  ManualClock clock_;
  std::unique_ptr<fakegateway::FakeGateway> gw_;
  std::shared_ptr<base::log::MemorySink> sink_;
  std::unique_ptr<GWClient> client_;
};

}  // namespace agentx::client::testing
