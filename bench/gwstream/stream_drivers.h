// Two ways of driving one Connect stream to a fresh in-process fake gateway
// with `in_flight` unacknowledged messages at most, for the gateway
// benchmarks: the raw gRPC stream ("bare"), and GWClient::SendMessage from
// `in_flight` sender threads. Each run ends within `limit`: a stalled or
// failing run returns the reason instead of a rate.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace gwstream {

struct RunResult {
  double per_sec = 0;  // acknowledged messages per second, set-up excluded
  std::string error;   // why the run failed; empty on success
  bool ok() const { return error.empty(); }
};

RunResult RunBareStream(int in_flight, int n, std::chrono::milliseconds limit);
RunResult RunClientStream(int in_flight, int n, std::chrono::milliseconds limit);

// The median rate of the successful runs; the first failure when any run
// failed (a figure with failed runs in it would not compare).
RunResult Median(const std::vector<RunResult>& runs);

}  // namespace gwstream
