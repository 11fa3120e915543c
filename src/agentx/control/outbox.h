// The control outbox: what one actor asked the control plane to change,
// kept on disk in files that are written once.
//
// A call's request document is published first, under
// <instance root>/control-outbox/<actor>/<command dir>/<seq>.request.json;
// once the control plane gave a usable answer (2xx or 409) the answer's
// digest is published beside it as <seq>.receipt.json. A request without a
// receipt is pending and is replayed with the same bytes. Files are never
// rewritten, moved or removed; anything on disk the outbox would not have
// written makes the outbox refuse to open (ErrOutboxCorrupt), and nothing
// is repaired silently.
//
// Thread-safety: every method may be called from any thread. One mutex
// guards the in-memory indexes and is held across each file publication, so
// writes are serialised; Replay calls its sender without holding it. One
// process owns an actor directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agentx/control/digest.h"
#include "agentx/control/rules.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/timefmt.h"

namespace agentx::control {

inline constexpr std::string_view kOutboxRecordSchema = "welm-agent-control-outbox/v1";
inline constexpr std::string_view kOutboxReceiptSchema = "welm-agent-control-receipt/v1";
inline constexpr size_t kMaxOutboxPayloadBytes = 65536;
inline constexpr size_t kMaxOutboxDocumentBytes = 131072;

// One call to record (the input of Enqueue).
struct Mutation {
  int64_t command_id = 0;  // 0 for an update claim
  std::string method;      // upper case
  std::string path;        // "/commands/claim" or "/commands/<id>/..."
  control::Actor actor;
  std::string lease_id;
  int64_t lease_epoch = 0;
  std::string execution_fence_id;
  std::string idempotency_key;
  std::string payload;  // the request body as JSON text; empty means null
};

// The request document.
struct OutboxRecord {
  std::string schema;
  uint64_t sequence = 0;
  int64_t command_id = 0;
  std::string method;
  std::string path;
  control::Actor actor;
  std::string lease_id;
  int64_t lease_epoch = 0;
  std::string execution_fence_id;
  std::string idempotency_key;
  std::string payload;  // canonical JSON bytes
  std::string payload_sha256;
  base::Time created_at{};
  bool operator==(const OutboxRecord&) const = default;
};

// The receipt document.
struct OutboxReceipt {
  std::string schema;
  uint64_t sequence = 0;
  std::string idempotency_key;
  std::string payload_sha256;
  int http_status = 0;
  std::string response_sha256;
  base::Time received_at{};
  bool operator==(const OutboxReceipt&) const = default;
};

// An answer status that is neither 2xx nor 409: "control mutation HTTP %d".
struct ReplayHTTPError {
  int status = 0;
};
base::Error NewReplayHTTPError(int status);

struct EnqueueResult {
  OutboxRecord record;
  std::optional<OutboxReceipt> receipt;
};

struct LookupResult {
  OutboxRecord record;
  std::optional<OutboxReceipt> receipt;
  bool found = false;
};

// What Replay's sender returns for one record.
struct ReplayAnswer {
  int status = 0;
  std::string response;  // bytes hashed into the receipt
};
using ReplaySender = std::function<base::Result<ReplayAnswer>(const base::Context&, const OutboxRecord&)>;

// Test seams: the file-system calls of a publication and the clock.
struct OutboxOptions {
  base::FileSystem* fs = nullptr;   // default: base::DefaultFileSystem()
  std::function<base::Time()> now;  // default: base::Now()
};

class Outbox {
 public:
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  const std::string& dir() const { return dir_; }

  base::Result<EnqueueResult> Enqueue(const Mutation& m);
  base::Result<OutboxReceipt> RecordReceipt(const OutboxRecord& record, int http_status, std::string_view response);
  base::Result<std::vector<OutboxRecord>> Pending();
  base::Result<LookupResult> Lookup(int64_t command_id, std::string_view method, std::string_view key);
  base::Status Replay(const base::Context& ctx, const ReplaySender& sender);

 private:
  friend base::Result<std::unique_ptr<Outbox>> NewActorOutbox(const std::string&, std::string_view, OutboxOptions);
  struct Entry {
    OutboxRecord record;
    std::optional<OutboxReceipt> receipt;
  };
  using Identity = std::tuple<int64_t, std::string, std::string>;

  Outbox(std::string dir, OutboxOptions options);
  base::Status Load();
  base::Status Publish(const std::string& command_dir, const std::string& name, const std::string& data);

  const std::string dir_;
  base::FileSystem& fs_;
  std::function<base::Time()> now_;

  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> by_sequence_;
  std::map<Identity, uint64_t> by_identity_;
};

// Opens (creating if needed) <root>/control-outbox/<actor> and loads every
// record in it. `actor` is "child" or "supervisor".
base::Result<std::unique_ptr<Outbox>> NewActorOutbox(const std::string& instance_root, std::string_view actor,
                                                     OutboxOptions options = {});

// 16 random bytes as unpadded base64url: 22 characters.
base::Result<std::string> NewIdempotencyKey();

// Strict reading of one outbox document: canonical bytes, known members only.
base::Result<OutboxRecord> DecodeOutboxRecord(std::string_view bytes);
base::Result<OutboxReceipt> DecodeOutboxReceipt(std::string_view bytes);
base::Result<std::string> EncodeOutboxRecord(const OutboxRecord& r);
base::Result<std::string> EncodeOutboxReceipt(const OutboxReceipt& r);

// The checks every mutation passes, on Enqueue and on load.
base::Status ValidateMutation(const Mutation& m);

}  // namespace agentx::control
