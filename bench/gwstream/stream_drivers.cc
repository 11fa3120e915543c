/*
 * Drives the same load in two ways and turns each run into a rate or a reason for failing. The
 * bare run pairs one writing thread with one reading thread over a counted window; the client run
 * gets its concurrency from blocking senders that draw message numbers from a shared counter. Both
 * start their own gateway and start the clock only after the session is up, so set-up stays out of
 * the rate. The median step then folds repeated runs of one side into one result.
 */
#include "bench/gwstream/stream_drivers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "agentx/client/gw_client.h"
#include "base/duration.h"
#include "kvel/v1/kvel.grpc.pb.h"
#include "testing/fakegateway/fake_gateway.h"

namespace gwstream {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string LimitText(std::chrono::milliseconds limit) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
}

// A typical SMS row.
kvel::v1::CanonicalMessage Row() {
  kvel::v1::CanonicalMessage msg;
  msg.set_agent_id("bench");
  msg.set_phone("01012345678");
  msg.set_callback("0212345678");
  msg.set_message("[kvel] 고객님의 주문이 발송되었습니다. 배송 조회: https://example.com/t/0000");
  return msg;
}

}  // namespace

RunResult RunBareStream(int in_flight, int n, std::chrono::milliseconds limit) {
  auto gw = fakegateway::FakeGateway::Start();
  if (!gw) return {0, "fake gateway: " + gw.error().Message()};
  auto channel = grpc::CreateChannel((*gw)->Address(), grpc::InsecureChannelCredentials());
  auto stub = kvel::v1::KvelGateway::NewStub(channel);
  grpc::ClientContext ctx;
  // The call's deadline bounds every Read and Write below.
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  auto stream = stub->Connect(&ctx);

  kvel::v1::ClientFrame auth;
  auth.mutable_auth()->set_agent_id("bench");
  auth.mutable_auth()->set_token("bench");
  kvel::v1::ServerFrame in;
  if (!stream->Write(auth) || !stream->Read(&in) || !in.has_ready()) {
    ctx.TryCancel();
    return {0, "no Ready: " + stream->Finish().error_message()};
  }

  kvel::v1::ClientFrame frame;
  *frame.mutable_send() = Row();
  kvel::v1::CanonicalMessage* msg = frame.mutable_send();

  std::mutex mu;
  std::condition_variable cv;
  int pending = 0, acked = 0;
  bool broken = false;
  // The reader stops at the n-th acknowledgement without waiting for the stream to end. If the
  // stream ends earlier, by deadline or by the peer, it sets broken, so neither wait of the
  // writing thread can hang.
  std::thread reader([&] {
    kvel::v1::ServerFrame f;
    while (stream->Read(&f)) {
      if (!f.has_send_ack()) continue;
      std::lock_guard lk(mu);
      --pending;
      ++acked;
      cv.notify_one();
      if (acked == n) return;
    }
    std::lock_guard lk(mu);
    broken = true;
    cv.notify_one();
  });

  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return pending < in_flight || broken; });
      if (broken) break;
      ++pending;
    }
    msg->set_source_seq(std::to_string(i));
    if (!stream->Write(frame)) break;
  }
  {
    std::unique_lock lk(mu);
    // When the loop ends, up to in_flight messages are still unacknowledged; the clock runs until
    // the last of them is answered.
    cv.wait(lk, [&] { return acked == n || broken; });
  }
  const double secs = Seconds(Clock::now() - start);
  // A short count means the call is over (its deadline or the peer ended
  // it); cancelling now would only hide why.
  stream->WritesDone();
  reader.join();
  kvel::v1::ServerFrame rest;
  while (stream->Read(&rest)) {
  }
  grpc::Status st = stream->Finish();
  (*gw)->Stop();
  if (acked != n) {
    return {0, fmt::format("{} of {} acknowledged within {}: {}", acked, n, LimitText(limit), st.error_message())};
  }
  return {n / secs, ""};
}

RunResult RunClientStream(int in_flight, int n, std::chrono::milliseconds limit) {
  auto gw = fakegateway::FakeGateway::Start();
  if (!gw) return {0, "fake gateway: " + gw.error().Message()};
  agentx::client::GWClientOptions o;
  o.addr = (*gw)->Address();
  o.agent_id = "bench";
  o.token = "bench-token";
  agentx::client::GWClient client(o, nullptr, base::log::Logger());
  if (auto st = client.Connect(base::Context()); !st) return {0, "connect: " + st.error().Message()};

  std::atomic<int> next{0}, acked{0};
  std::mutex mu;
  std::condition_variable cv;
  std::string first_error;
  bool timed_out = false;
  int running = in_flight;
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < in_flight; ++s) {
    senders.emplace_back([&] {
      kvel::v1::CanonicalMessage m = Row();
      // Each fetch_add hands out one number, so no message is sent twice: with n = 3 the senders
      // share 0, 1 and 2, and any sender drawing 3 or more stops.
      for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        m.set_source_seq("seq-" + std::to_string(i));
        if (auto st = client.SendMessage(m); !st) {
          std::lock_guard lk(mu);
          if (first_error.empty()) first_error = st.error().Message();
          next.store(n);  // the others stop too
          break;
        }
        acked.fetch_add(1);
      }
      std::lock_guard lk(mu);
      // The count changes under mu, so the waiting thread cannot miss the last sender's wake-up.
      if (--running == 0) cv.notify_all();
    });
  }
  {
    // Past the limit, closing the client fails every send still waiting.
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, start + limit, [&] { return running == 0; })) {
      timed_out = true;
      // Failing senders take mu to record their error and to count themselves out, so it is
      // released before the close that makes them fail.
      lk.unlock();
      (void)client.Close();
    }
  }
  for (auto& t : senders) t.join();
  const double secs = Seconds(Clock::now() - start);
  (void)client.Close();
  // Checked before first_error, because after a timeout the send errors are only the result of
  // closing the client.
  if (timed_out) {
    return {0, fmt::format("{} of {} acknowledged within {}", acked.load(), n, LimitText(limit))};
  }
  if (!first_error.empty()) return {0, "send failed: " + first_error};
  return {n / secs, ""};
}

RunResult Median(const std::vector<RunResult>& runs) {
  std::vector<double> rates;
  for (const RunResult& r : runs) {
    // One failed run decides the result, whatever the rates of the others.
    if (!r.ok()) return r;
    rates.push_back(r.per_sec);
  }
  if (rates.empty()) return {0, "no runs"};
  std::sort(rates.begin(), rates.end());
  // Rates 30, 10 and 20 sort to 10, 20, 30 and index 3 / 2 = 1 gives 20. An even count would give
  // the upper of the two middle rates.
  return {rates[rates.size() / 2], ""};
}

}  // namespace gwstream
