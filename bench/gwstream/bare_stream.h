// The "bare stream" baseline: raw gRPC Connect stream to the fake gateway,
// no client library in between.
#pragma once

namespace gwstream {

// Starts a fake gateway that accepts every message, authenticates one raw
// Connect stream, then sends `n` CanonicalMessage frames keeping at most
// `concurrency` of them unacknowledged, and returns acknowledged messages per
// second (set-up excluded). Returns 0 when the stream fails.
double RunBareStream(int concurrency, int n);

}  // namespace gwstream
