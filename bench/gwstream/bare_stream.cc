/*
 * Times n messages over one raw stream: the calling thread writes frames while a reader thread
 * counts the acknowledgements. The two share the in-flight count, the acknowledged count and the
 * broken flag under one mutex. Authentication has to finish before the reader starts, and the
 * reader has to be joined before the calling thread reads the leftover frames and asks for the
 * final status.
 */
#include "bench/gwstream/bare_stream.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "kvel/v1/kvel.grpc.pb.h"
#include "testing/fakegateway/fake_gateway.h"

namespace gwstream {

double RunBareStream(int concurrency, int n) {
  auto gw = fakegateway::FakeGateway::Start();
  if (!gw) {
    std::fprintf(stderr, "fake gateway: %s\n", gw.error().Message().c_str());
    return 0;
  }
  auto channel = grpc::CreateChannel((*gw)->Address(), grpc::InsecureChannelCredentials());
  auto stub = kvel::v1::KvelGateway::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = stub->Connect(&ctx);

  kvel::v1::ClientFrame auth;
  auth.mutable_auth()->set_agent_id("bench");
  auth.mutable_auth()->set_token("bench");
  kvel::v1::ServerFrame in;
  if (!stream->Write(auth) || !stream->Read(&in) || !in.has_ready()) {
    // Finish waits for the call to end, so a call still open without its Ready frame is cancelled
    // first.
    ctx.TryCancel();
    std::fprintf(stderr, "bare stream: no Ready: %s\n", stream->Finish().error_message().c_str());
    return 0;
  }

  // A typical SMS row.
  kvel::v1::ClientFrame frame;
  kvel::v1::CanonicalMessage* msg = frame.mutable_send();
  msg->set_agent_id("bench");
  msg->set_phone("01012345678");
  msg->set_callback("0212345678");
  msg->set_message("[kvel] 고객님의 주문이 발송되었습니다. 배송 조회: https://example.com/t/0000");

  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  int acked = 0;
  bool broken = false;

  std::thread reader([&] {
    kvel::v1::ServerFrame f;
    while (stream->Read(&f)) {
      if (!f.has_send_ack()) continue;
      std::lock_guard lk(mu);
      --in_flight;
      ++acked;
      cv.notify_one();
      if (acked == n) return;
    }
    std::lock_guard lk(mu);
    broken = true;
    cv.notify_one();
  });

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    {
      std::unique_lock lk(mu);
      // With concurrency 4, the fifth message waits here until one of the first four is
      // acknowledged; broken ends the wait once the stream has no more frames to give.
      cv.wait(lk, [&] { return in_flight < concurrency || broken; });
      if (broken) break;
      ++in_flight;
    }
    msg->set_source_seq(std::to_string(i));
    if (!stream->Write(frame)) break;
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return acked == n || broken; });
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  stream->WritesDone();
  reader.join();
  kvel::v1::ServerFrame rest;
  // Finish gives the status once the incoming frames are used up, and only one thread may read at
  // a time, hence the join above.
  while (stream->Read(&rest)) {
  }
  grpc::Status st = stream->Finish();
  (*gw)->Stop();
  if (acked != n) {
    std::fprintf(stderr, "bare stream: %d of %d acknowledged (%s)\n", acked, n, st.error_message().c_str());
    return 0;
  }
  return n / secs;
}

}  // namespace gwstream
