// Where a downloaded artifact goes, and the SHA-256 taken on its way there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentx/control/digest.h"
#include "base/error.h"

namespace agentx::control {

// Receives a downloaded artifact piece by piece, in order, from one thread
// at a time. An error stops the download.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
};

// Hashes every byte put and passes it on to `out`, in order. Memory is fixed
// (at most kSlots * kBlock bytes held) whatever the artifact's size.
//
// With a helper thread the hashing and writing overlap the caller's next
// receive: Put copies into a ring of blocks and waits only while the ring is
// full. The ring is deep enough (2 MiB, a couple of milliseconds of transfer)
// that the helper losing its CPU for a moment on a busy host does not stall
// the transfer. Without a helper, Put hashes and writes before it returns;
// on a host with one or two usable CPUs the helper would only take turns
// with the transfer on the same cores, at a higher CPU cost.
//
// Put and Finish are called from one thread. `out` must outlive this object;
// it is written from the helper thread until Finish returns. The destructor
// finishes.
class HashingWriter {
 public:
  static constexpr size_t kBlock = 64 * 1024;
  static constexpr size_t kSlots = 32;

  HashingWriter(ByteWriter& out, bool use_helper_thread);
  ~HashingWriter();
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  // False once a write failed: stop feeding. After a failure nothing more
  // reaches `out`.
  bool Put(std::string_view bytes);
  // Waits until every byte put so far is hashed and written; returns the
  // first write error. Idempotent.
  std::optional<base::Error> Finish();
  // The digest of every byte put; call once, after Finish.
  std::string DigestHex() { return hash_.FinishHex(); }

  // True when the process may run on three or more CPUs.
  static bool HelperPays();

 private:
  bool Consume(std::string_view bytes);  // hash and write; false on error
  bool WaitForFreeSlot();
  void Publish();
  void Work();

  ByteWriter& out_;
  SHA256Stream hash_;
  std::optional<base::Error> error_;  // written by the consumer, read after Finish
  bool finished_ = false;

  // Ring state. `block_fill_` and `head_` belong to the producer; the
  // consumer reads slot sizes only for slots counted in `filled_`.
  std::vector<char> ring_;
  size_t sizes_[kSlots] = {};
  size_t head_ = 0;
  size_t block_fill_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t filled_ = 0;            // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  bool failed_ = false;          // guarded by mu_
  bool producer_waits_ = false;  // guarded by mu_
  bool consumer_waits_ = false;  // guarded by mu_
  std::thread worker_;           // started once the ring exists
};

}  // namespace agentx::control
