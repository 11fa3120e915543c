/*
 * Keeps a durable, write-once log of control mutations and their answers, with two in-memory maps
 * as its index. NewActorOutbox checks the directories and runs Load, which rebuilds the maps from
 * disk before a caller gets the object. Enqueue validates and canonicalizes a mutation, publishes
 * its request file and then indexes it; RecordReceipt does the same for an answer. Replay ties
 * them together by sending a snapshot of the records without a receipt and recording each accepted
 * answer. In both writers the disk comes first and memory follows, so the maps don't list a
 * document whose publication failed.
 */
#include "agentx/control/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "agentx/control/errors.h"
#include "agentx/release/canonical_json.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::control {
namespace {

using Json = nlohmann::ordered_json;

base::Error Corrupt(std::string_view detail) { return WrapSentinel(ErrOutboxCorrupt, detail); }
// Keeps ErrOutboxCorrupt as the error's cause, so callers can still match the sentinel, while the
// underlying failure survives as message text alone.
base::Error CorruptBy(const base::Error& cause) {
  return base::Error::WithCause(ErrOutboxCorrupt.Message() + ": " + cause.Message(), ErrOutboxCorrupt);
}

// Twenty digits is the width of the largest uint64_t, so sorting names as text also sorts them by
// sequence. Sequence 7 gives "00000000000000000007.request.json".
std::string FileName(uint64_t sequence, std::string_view kind) { return fmt::format("{:020}.{}.json", sequence, kind); }

// Load compares this result with the directory a record was found in, so the mapping must stay the
// same for files already on disk.
std::string CommandDirName(int64_t command_id) { return command_id == 0 ? "claims" : std::to_string(command_id); }

// A command directory name: "claims" or a positive id in its canonical form.
bool IsCommandDirName(const std::string& name) {
  if (name == "claims") return true;
  // Nineteen characters is the length of the largest int64_t. Refusing a leading zero leaves one
  // spelling per id, so "42" passes and "042" doesn't; "0" is refused too because id 0 lives in
  // "claims".
  if (name.empty() || name.size() > 19 || name[0] == '0') return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  // Nineteen digits can still exceed int64_t: 9999999999999999999 fits unsigned long long without
  // ERANGE, and the comparison below is what refuses it.
  const unsigned long long v = std::strtoull(name.c_str(), nullptr, 10);
  return errno == 0 && v <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
}

// "<20 digits>.(request|receipt).json": the sequence text and the kind.
bool MatchFileName(const std::string& name, std::string& digits, std::string& kind) {
  // The minimum length of 21 makes the reads of name[0] to name[20] below valid.
  if (name.size() < 21 || name.compare(name.size() - 5, 5, ".json") != 0) return false;
  for (int i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  if (name[20] != '.') return false;
  // 26 is the 20 digits, the dot after them and the 5 characters of ".json"; a 33-character
  // request name leaves 7 for "request". For 20 digits followed directly by ".json" the
  // subtraction wraps, substr takes the rest, "json", and the last check refuses it.
  kind = name.substr(21, name.size() - 26);
  digits = name.substr(0, 20);
  return kind == "request" || kind == "receipt";
}

bool ParseSequence(const std::string& digits, uint64_t& out) {
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. For "18446744073709551616" the last step has v =
    // 1844674407370955161 and d = 6, the bound is 1844674407370955160, and the text is refused;
    // with a final 5 the bound equals v and the value fits exactly.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  // Zero is refused because numbering starts at 1.
  return v > 0;
}

// Written with "Z": an offset, even +00:00, is not UTC here. (The zero time
// is out of the parser's range, so a parsed time is never zero.)
bool IsUTCText(const base::Time&, bool zulu) { return zulu; }

// Creates the directory if needed, then inspects the entry itself with lstat, so a symbolic link
// is refused even when it leads to a directory. The lstat check covers the last path component
// alone; callers must check each level they care about.
base::Status TrustedDir(const std::string& path) {
  if (auto st = base::MkdirAll(path, 0700); !st) return st;
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (S_ISLNK(sb.st_mode) || !S_ISDIR(sb.st_mode)) {
    return base::Fail(base::Errorf("trusted path is not a real directory: {}", path));
  }
  return base::Ok();
}

// Entry names of a directory, sorted, without "." and "..".
base::Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return base::Fail(base::PathError("open", path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no useful order; sorting makes Load visit entries, and so report the first
  // problem, in the same order on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads at most `limit` bytes without following a symbolic link; a longer
// file is ErrBoundExceeded.
base::Result<std::string> ReadBounded(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path has become a FIFO since the
  // caller looked at it, and O_NOFOLLOW makes it fail on a link in the last component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each append, so memory use stays within the limit plus one buffer however
    // large the file is. A file of exactly `limit` bytes passes.
    if (out.size() > limit) {
      ::close(fd);
      return base::Fail(ErrBoundExceeded);
    }
  }
  ::close(fd);
  return out;
}

// Canonical bytes only, then members of the document's own format only.
base::Result<Json> DecodeStrict(std::string_view bytes, std::string_view type,
                                std::initializer_list<base::JSONField> fields) {
  auto canon = release::Canonicalize(bytes);
  if (!canon) return base::Fail(canon.error());
  // Comparing with the input, rather than accepting and normalizing it, means one document has one
  // accepted byte form; even extra whitespace is refused.
  if (*canon != bytes) return base::Fail(base::NewError("record is not canonical JSON"));
  auto doc = base::ParseStrict(bytes);
  if (!doc) {
    // This depends on the wording of the parser's message. If that text changes, the parser's own
    // error is returned instead.
    if (doc.error().Message().find("after top-level value") != std::string::npos) {
      return base::Fail(base::NewError("trailing JSON data"));
    }
    return base::Fail(doc.error());
  }
  if (auto st = base::CheckMembers(*doc, type, fields); !st) return base::Fail(st.error());
  return doc;
}

// An absent key is not an error here; it yields a default ParsedTime, which the decoders then
// judge by its zulu flag. The JSON library's get throws on a value that isn't a string, so the
// document should have gone through DecodeStrict with this key listed as kString.
base::Result<base::ParsedTime> TimeMember(const Json& doc, std::string_view key) {
  const Json* v = base::FindMember(doc, key);
  if (!v) return base::ParsedTime{};
  return base::ParseRFC3339(v->get<std::string>());
}

// Records are stored as canonical JSON so that their bytes can be hashed
// and compared on replay.
base::Result<std::string> FinishCanonical(base::JSONWriter& w) {
  // DecodeStrict demands the canonical form when the file is read back, so a document stored
  // without this step could make the next Load fail.
  auto text = w.Finish();
  if (!text) return text;
  return release::Canonicalize(*text);
}

}  // namespace

// The status travels as a payload as well as in the text, so a caller can read the number without
// parsing the message.
base::Error NewReplayHTTPError(int status) {
  return base::Error::WithPayload(fmt::format("control mutation HTTP {}", status), ReplayHTTPError{status});
}

// Covers the target, actor, key and lease, and doesn't look at the payload. Enqueue and Load check
// the payload themselves.
base::Status ValidateMutation(const Mutation& m) {
  const std::string_view method = base::TrimSpace(m.method);
  if (m.command_id < 0 || method.empty() || m.method != base::ToUpperASCII(m.method) ||
      !m.path.starts_with("/commands/") || m.path.find_first_of("?#") != std::string::npos) {
    return base::Fail(base::NewError("invalid outbox mutation target"));
  }
  if (!IsActor(m.actor)) return base::Fail(base::NewError("invalid control actor"));
  if (!IsIdentifier(m.idempotency_key)) return base::Fail(base::NewError("invalid idempotency key"));
  if (m.command_id == 0 && m.path != "/commands/claim") {
    return base::Fail(base::NewError("claim outbox target mismatch"));
  }
  // The slash after the id is part of the match: for id 4, "/commands/4/ack" passes while
  // "/commands/42/ack" doesn't.
  if (m.command_id > 0 && !m.path.starts_with("/commands/" + std::to_string(m.command_id) + "/")) {
    return base::Fail(base::NewError("command outbox target mismatch"));
  }
  // A lease is given whole or not at all: an empty id with epoch 0 and a set id with epoch 3 pass,
  // while either half alone fails. A set id with epoch -1 gets past the first comparison and is
  // stopped by the second.
  if (m.lease_id.empty() != (m.lease_epoch == 0) || m.lease_epoch < 0) {
    return base::Fail(base::NewError("invalid lease assertion"));
  }
  return base::Ok();
}

base::Result<std::string> EncodeOutboxRecord(const OutboxRecord& r) {
  base::JSONWriter w;
  w.BeginObject()
      .Field("actor", r.actor)
      .Key("command_id")
      .Int(r.command_id)
      .Field("created_at", base::FormatRFC3339Nano(r.created_at))
      .FieldOmitEmpty("execution_fence_id", r.execution_fence_id)
      .Field("idempotency_key", r.idempotency_key);
  // Omitted when zero, as an empty lease_id is below. ValidateMutation ties the two, so a
  // validated record carries both members or neither.
  if (r.lease_epoch != 0) w.Key("lease_epoch").Int(r.lease_epoch);
  // The payload is inserted as raw JSON, not as a quoted string, so r.payload must already be
  // valid JSON text; Enqueue supplies its canonical form.
  w.FieldOmitEmpty("lease_id", r.lease_id)
      .Field("method", r.method)
      .Field("path", r.path)
      .FieldRaw("payload", r.payload.empty() ? std::string_view("null") : std::string_view(r.payload))
      .Field("payload_sha256", r.payload_sha256)
      .Field("schema", r.schema)
      .Key("sequence")
      .Uint(r.sequence)
      .EndObject();
  return FinishCanonical(w);
}

base::Result<std::string> EncodeOutboxReceipt(const OutboxReceipt& r) {
  base::JSONWriter w;
  w.BeginObject()
      .Key("http_status")
      .Int(r.http_status)
      .Field("idempotency_key", r.idempotency_key)
      .Field("payload_sha256", r.payload_sha256)
      .Field("received_at", base::FormatRFC3339Nano(r.received_at))
      .Field("response_sha256", r.response_sha256)
      .Field("schema", r.schema)
      .Key("sequence")
      .Uint(r.sequence)
      .EndObject();
  return FinishCanonical(w);
}

// Checks the form, the schema and the timestamp. Load does the rest: sequence against file name,
// mutation rules, command directory and payload hash. A caller using this directly doesn't get
// those checks.
base::Result<OutboxRecord> DecodeOutboxRecord(std::string_view bytes) {
  using K = base::JSONKind;
  auto doc = DecodeStrict(bytes, "OutboxRecord",
                          {{"schema", K::kString},
                           {"sequence", K::kUint},
                           {"command_id", K::kInt},
                           {"method", K::kString},
                           {"path", K::kString},
                           {"actor", K::kString},
                           {"lease_id", K::kString},
                           {"lease_epoch", K::kInt},
                           {"execution_fence_id", K::kString},
                           {"idempotency_key", K::kString},
                           {"payload", K::kAny},
                           {"payload_sha256", K::kString},
                           {"created_at", K::kString}});
  if (!doc) return base::Fail(doc.error());
  OutboxRecord r;
  r.schema = base::StringMember(*doc, "schema");
  r.sequence = base::UintMember(*doc, "sequence");
  r.command_id = base::IntMember(*doc, "command_id");
  r.method = base::StringMember(*doc, "method");
  r.path = base::StringMember(*doc, "path");
  r.actor = base::StringMember(*doc, "actor");
  r.lease_id = base::StringMember(*doc, "lease_id");
  r.lease_epoch = base::IntMember(*doc, "lease_epoch");
  r.execution_fence_id = base::StringMember(*doc, "execution_fence_id");
  r.idempotency_key = base::StringMember(*doc, "idempotency_key");
  r.payload_sha256 = base::StringMember(*doc, "payload_sha256");
  // A missing member leaves r.payload empty, whereas an explicit null becomes the text "null".
  if (auto it = doc->find("payload"); it != doc->end()) {
    // The document is canonical, so the member's canonical text is the
    // very bytes it holds.
    auto text = base::MarshalOrdered(*it);
    if (!text) return base::Fail(text.error());
    auto canon = release::Canonicalize(*text);
    if (!canon) return base::Fail(canon.error());
    r.payload = *canon;
  }
  auto created = TimeMember(*doc, "created_at");
  if (!created) return base::Fail(created.error());
  if (r.schema != kOutboxRecordSchema || !IsUTCText(created->time, created->zulu)) {
    return base::Fail(base::NewError("invalid request metadata"));
  }
  r.created_at = created->time;
  return r;
}

base::Result<OutboxReceipt> DecodeOutboxReceipt(std::string_view bytes) {
  using K = base::JSONKind;
  auto doc = DecodeStrict(bytes, "OutboxReceipt",
                          {{"schema", K::kString},
                           {"sequence", K::kUint},
                           {"idempotency_key", K::kString},
                           {"payload_sha256", K::kString},
                           {"http_status", K::kInt},
                           {"response_sha256", K::kString},
                           {"received_at", K::kString}});
  if (!doc) return base::Fail(doc.error());
  OutboxReceipt r;
  r.schema = base::StringMember(*doc, "schema");
  r.sequence = base::UintMember(*doc, "sequence");
  r.idempotency_key = base::StringMember(*doc, "idempotency_key");
  r.payload_sha256 = base::StringMember(*doc, "payload_sha256");
  // Held as 64 bits until the range check below has passed. Narrowing first could turn 4294967496,
  // which is 2^32 + 200, into an acceptable 200.
  const int64_t status = base::IntMember(*doc, "http_status");
  r.response_sha256 = base::StringMember(*doc, "response_sha256");
  auto received = TimeMember(*doc, "received_at");
  if (!received) return base::Fail(received.error());
  const bool ok = r.schema == kOutboxReceiptSchema && IsIdentifier(r.idempotency_key) && IsDigest(r.payload_sha256) &&
                  IsDigest(r.response_sha256) && (status == 409 || (status >= 200 && status <= 299)) &&
                  IsUTCText(received->time, received->zulu);
  if (!ok) return base::Fail(base::NewError("invalid receipt"));
  r.http_status = static_cast<int>(status);
  r.received_at = received->time;
  return r;
}

base::Result<std::string> NewIdempotencyKey() {
  unsigned char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // fills the remainder from where it stopped. With flags 0 it waits until the kernel's random
    // pool is initialized.
    const ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("idempotency key 생성 실패: {}", base::ErrnoText(errno)));
    }
    got += static_cast<size_t>(n);
  }
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf), base::kURL, false);
}

// Touches no disk and leaves the indexes empty, so Load must run before use. fs_ is a reference: a
// FileSystem passed in the options must outlive the outbox.
Outbox::Outbox(std::string dir, OutboxOptions options)
    : dir_(std::move(dir)),
      fs_(options.fs ? *options.fs : base::DefaultFileSystem()),
      now_(options.now ? std::move(options.now) : std::function<base::Time()>(base::Now)) {}

base::Result<std::unique_ptr<Outbox>> NewActorOutbox(const std::string& instance_root, std::string_view actor,
                                                     OutboxOptions options) {
  if (!IsActor(actor)) return base::Fail(base::NewError("invalid control outbox actor"));
  if (base::TrimSpace(instance_root).empty() || !instance_root.starts_with("/")) {
    return base::Fail(base::NewError("trusted instance root는 absolute path여야 함"));
  }
  const std::string root = base::Clean(instance_root);
  const std::string parent = base::Join({root, "control-outbox"});
  const std::string dir = base::Join({parent, std::string(actor)});
  // Parents come first, so each level has been checked before anything is created beneath it.
  for (const std::string& d : {root, parent, dir}) {
    if (auto st = TrustedDir(d); !st) return base::Fail(st.error());
  }
  // Plain new is needed because the constructor is private: this function is a friend,
  // std::make_unique is not.
  std::unique_ptr<Outbox> box(new Outbox(dir, std::move(options)));
  if (auto st = box->Load(); !st) return base::Fail(st.error());
  return box;
}

// Reads everything once, holding receipts aside, then attaches them to their requests. It takes no
// lock because the object isn't shared yet. An error can leave the maps partly filled, which is
// harmless because NewActorOutbox then discards the object.
base::Status Outbox::Load() {
  struct Found {
    std::string command_dir;
    std::string path;
  };
  std::map<uint64_t, std::string> seq_dirs;  // sequence -> command directory
  std::map<uint64_t, std::pair<std::string, OutboxReceipt>> receipts;
  uint64_t highest = 0;

  auto top = ListDir(dir_);
  if (!top) return base::Fail(top.error());
  for (const std::string& name : *top) {
    const std::string path = dir_ + "/" + name;
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) return base::Fail(base::PathError("lstat", path, errno));
    if (S_ISLNK(sb.st_mode)) return base::Fail(Corrupt("symlink " + name));
    if (!S_ISDIR(sb.st_mode)) return base::Fail(Corrupt("unexpected file " + name));
    if (!IsCommandDirName(name)) return base::Fail(Corrupt("unexpected directory " + name));

    // A directory with no files is accepted. Enqueue creates the directory before it publishes, so
    // a failed publication can leave an empty one.
    auto files = ListDir(path);
    if (!files) return base::Fail(files.error());
    for (const std::string& file : *files) {
      const std::string rel = name + "/" + file;
      const std::string fpath = path + "/" + file;
      struct stat fs {};
      if (::lstat(fpath.c_str(), &fs) != 0) return base::Fail(base::PathError("lstat", fpath, errno));
      if (S_ISLNK(fs.st_mode)) return base::Fail(Corrupt("symlink " + rel));
      if (S_ISDIR(fs.st_mode)) return base::Fail(Corrupt("unexpected directory " + rel));
      // Only regular files are ever written here; a FIFO or device would
      // block or mislead the reader.
      if (!S_ISREG(fs.st_mode)) return base::Fail(Corrupt("unexpected file " + rel));
      std::string digits, kind;
      // A leftover ".part" file is refused here as well, since its name doesn't end in ".json".
      if (!MatchFileName(file, digits, kind)) return base::Fail(Corrupt("invalid filename " + rel));
      uint64_t seq = 0;
      if (!ParseSequence(digits, seq)) return base::Fail(Corrupt("invalid sequence"));
      // Sequences are unique across the whole actor, not per command. A request and its receipt
      // may share number 7 within "42", but a 7 in both "42" and "claims" is corruption.
      auto [it, fresh] = seq_dirs.emplace(seq, name);
      if (!fresh && it->second != name) return base::Fail(Corrupt(fmt::format("duplicate sequence {}", seq)));
      highest = std::max(highest, seq);
      auto bytes = ReadBounded(fpath, kMaxOutboxDocumentBytes);
      if (!bytes) return base::Fail(CorruptBy(bytes.error()));

      if (kind == "request") {
        auto rec = DecodeOutboxRecord(*bytes);
        if (!rec) return base::Fail(CorruptBy(rec.error()));
        if (rec->sequence != seq) return base::Fail(CorruptBy(base::NewError("invalid request metadata")));
        // The payload is left empty because ValidateMutation doesn't read it; it is checked
        // separately below.
        Mutation m{
            rec->command_id,         rec->method,          rec->path, rec->actor, rec->lease_id, rec->lease_epoch,
            rec->execution_fence_id, rec->idempotency_key, {}};
        if (auto st = ValidateMutation(m); !st) return base::Fail(CorruptBy(st.error()));
        if (CommandDirName(rec->command_id) != name) {
          return base::Fail(CorruptBy(base::NewError("command directory mismatch")));
        }
        auto canon = release::Canonicalize(rec->payload);
        if (!canon || *canon != rec->payload) return base::Fail(CorruptBy(base::NewError("payload is not canonical")));
        if (SHA256Hex(rec->payload) != rec->payload_sha256) {
          return base::Fail(CorruptBy(base::NewError("payload hash mismatch")));
        }
        // Built before the record is moved into its entry below. Two sequences with the same
        // command, method and key would make Enqueue's duplicate lookup ambiguous, so they are
        // refused.
        Identity id{rec->command_id, rec->method, rec->idempotency_key};
        if (by_identity_.contains(id) || by_sequence_.contains(seq)) return base::Fail(Corrupt("duplicate identity"));
        by_identity_[id] = seq;
        by_sequence_[seq] = Entry{std::move(*rec), std::nullopt};
      } else {
        auto rc = DecodeOutboxReceipt(*bytes);
        if (!rc) return base::Fail(CorruptBy(rc.error()));
        if (rc->sequence != seq) return base::Fail(CorruptBy(base::NewError("invalid receipt")));
        if (receipts.contains(seq)) return base::Fail(Corrupt("duplicate receipt"));
        // Can't be attached yet: "receipt" sorts before "request", so within a directory a receipt
        // is read ahead of the request it belongs to.
        receipts.emplace(seq, std::make_pair(name, std::move(*rc)));
      }
    }
  }
  // Directory, idempotency key and payload hash must all agree with the request, so a receipt
  // can't mark a different call as answered.
  for (auto& [seq, pair] : receipts) {
    auto it = by_sequence_.find(seq);
    if (it == by_sequence_.end() || CommandDirName(it->second.record.command_id) != pair.first ||
        it->second.record.idempotency_key != pair.second.idempotency_key ||
        it->second.record.payload_sha256 != pair.second.payload_sha256) {
      return base::Fail(Corrupt("orphan or mismatched receipt"));
    }
    it->second.receipt = std::move(pair.second);
  }
  // Adding one to the largest value would wrap to 0, which is not a valid sequence.
  if (highest == std::numeric_limits<uint64_t>::max()) return base::Fail(base::NewError("outbox sequence overflow"));
  // Continues after the highest number seen and doesn't fill gaps; an empty outbox has highest 0
  // and starts at 1.
  next_ = highest + 1;
  return base::Ok();
}

// Publishes `data` as a new file that never changes: an exclusive ".part"
// sibling, synced, hard-linked to the final name, then the directory synced.
// On failure nothing of this call stays behind, so memory and disk agree and
// a retry can use the same name.
base::Status Outbox::Publish(const std::string& command_dir, const std::string& name, const std::string& data) {
  const std::string final_path = command_dir + "/" + name;
  const std::string part = final_path + ".part";
  struct stat sb {};
  // lstat also sees a dangling symbolic link, so any entry under the final name counts as a
  // conflict.
  if (::lstat(final_path.c_str(), &sb) == 0) return base::Fail(ErrOutboxConflict);
  if (errno != ENOENT) return base::Fail(base::PathError("lstat", final_path, errno));

  int fd = -1;
  // Nothing is unlinked on this failure: with O_EXCL it can mean that the ".part" file already
  // existed and isn't this call's to remove.
  if (int e = fs_.Open(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, &fd); e != 0) {
    return base::Fail(base::PathError("open", part, e));
  }
  auto fail_part = [&](base::Error err) -> base::Status {
    fs_.Unlink(part);
    return base::Fail(std::move(err));
  };
  if (int e = fs_.WriteAll(fd, data); e != 0) {
    fs_.Close(fd);
    return fail_part(base::PathError("write", part, e));
  }
  // Contents must reach the disk before the final name exists; otherwise a crash could leave that
  // name on an incomplete document, which Load would refuse.
  if (int e = fs_.Fsync(fd); e != 0) {
    fs_.Close(fd);
    return fail_part(base::PathError("sync", part, e));
  }
  // The descriptor isn't closed a second time after a failed close, since its number may already
  // belong to another file.
  if (int e = fs_.Close(fd); e != 0) return fail_part(base::PathError("close", part, e));
  // A hard link fails if the final name exists, where a rename would replace it. That keeps files
  // write-once even if the name appeared after the lstat above.
  int e = 0;
  do {
    e = fs_.Link(part, final_path);
  } while (e == EINTR);
  if (e != 0) return fail_part(base::LinkError("link", part, final_path, e));
  auto fail_linked = [&](base::Error err) -> base::Status {
    fs_.Unlink(final_path);
    return fail_part(std::move(err));
  };
  if (int u = fs_.Unlink(part); u != 0) return fail_linked(base::PathError("remove", part, u));
  // Makes the new name and the removal of ".part" durable together. The ".part" file is already
  // gone, so on failure the final name is all there is to remove.
  if (int s = fs_.SyncDir(command_dir); s != 0) {
    fs_.Unlink(final_path);
    return base::Fail(base::PathError("sync", command_dir, s));
  }
  return base::Ok();
}

// Repeating a call is harmless: the same identity with the same content returns the stored record
// and any receipt without writing, and different content under that identity is ErrOutboxConflict.
// Hashing the canonical payload means {"a": 1} and {"a":1} count as equal.
base::Result<EnqueueResult> Outbox::Enqueue(const Mutation& m) {
  auto payload = release::Canonicalize(m.payload.empty() ? std::string_view("null") : std::string_view(m.payload));
  if (!payload) return base::Fail(payload.error());
  if (payload->size() > kMaxOutboxPayloadBytes) return base::Fail(WrapSentinel(ErrBoundExceeded, "mutation payload"));
  if (auto st = ValidateMutation(m); !st) return base::Fail(st.error());
  const std::string digest = SHA256Hex(*payload);

  // Held through publication, so two threads can't take the same sequence or both publish the same
  // identity.
  std::lock_guard lock(mu_);
  const Identity id{m.command_id, m.method, m.idempotency_key};
  if (auto it = by_identity_.find(id); it != by_identity_.end()) {
    const Entry& e = by_sequence_.at(it->second);
    const OutboxRecord& r = e.record;
    // Sequence and creation time are left out of the comparison because the outbox assigns them;
    // the caller gets the original values back.
    if (r.payload_sha256 == digest && r.path == m.path && r.actor == m.actor && r.lease_id == m.lease_id &&
        r.lease_epoch == m.lease_epoch && r.execution_fence_id == m.execution_fence_id) {
      return EnqueueResult{r, e.receipt};
    }
    return base::Fail(ErrOutboxConflict);
  }
  // next_ becomes 0 when the increment below wraps after the last possible sequence has been used.
  if (next_ == 0) return base::Fail(base::NewError("outbox sequence overflow"));
  OutboxRecord r;
  r.schema = std::string(kOutboxRecordSchema);
  r.sequence = next_;
  r.command_id = m.command_id;
  r.method = m.method;
  r.path = m.path;
  r.actor = m.actor;
  r.lease_id = m.lease_id;
  r.lease_epoch = m.lease_epoch;
  r.execution_fence_id = m.execution_fence_id;
  r.idempotency_key = m.idempotency_key;
  r.payload = std::move(*payload);
  r.payload_sha256 = digest;
  r.created_at = now_();
  auto doc = EncodeOutboxRecord(r);
  if (!doc) return base::Fail(doc.error());
  // Load reads with this same limit, so a larger document would be written successfully and then
  // stop the outbox from opening.
  if (doc->size() > kMaxOutboxDocumentBytes) return base::Fail(WrapSentinel(ErrBoundExceeded, "outbox record"));
  const std::string command_dir = dir_ + "/" + CommandDirName(r.command_id);
  if (auto st = TrustedDir(command_dir); !st) return base::Fail(st.error());
  if (auto st = Publish(command_dir, FileName(r.sequence, "request"), *doc); !st) return base::Fail(st.error());
  // Reached after a successful publication. If that fails, next_ hasn't moved and a retry uses the
  // same number.
  by_identity_[id] = r.sequence;
  by_sequence_[r.sequence] = Entry{r, std::nullopt};
  ++next_;
  return EnqueueResult{std::move(r), std::nullopt};
}

base::Result<OutboxReceipt> Outbox::RecordReceipt(const OutboxRecord& record, int http_status,
                                                  std::string_view response) {
  // An unaccepted status writes nothing, so the request stays pending and a later Replay sends it
  // again.
  if (http_status != 409 && (http_status < 200 || http_status > 299)) {
    return base::Fail(NewReplayHTTPError(http_status));
  }
  OutboxReceipt rc;
  rc.schema = std::string(kOutboxReceiptSchema);
  rc.sequence = record.sequence;
  rc.idempotency_key = record.idempotency_key;
  rc.payload_sha256 = record.payload_sha256;
  rc.http_status = http_status;
  rc.response_sha256 = SHA256Hex(response);
  rc.received_at = now_();
  auto doc = EncodeOutboxReceipt(rc);
  if (!doc) return base::Fail(doc.error());
  if (doc->size() > kMaxOutboxDocumentBytes) return base::Fail(WrapSentinel(ErrBoundExceeded, "outbox receipt"));

  std::lock_guard lock(mu_);
  auto it = by_sequence_.find(record.sequence);
  if (it == by_sequence_.end()) return base::Fail(ErrOutboxConflict);
  Entry& e = it->second;
  const OutboxRecord& s = e.record;
  // The caller passes a whole record, so it is checked against the stored one; a matching sequence
  // alone isn't enough to attach an answer.
  if (s.command_id != record.command_id || s.method != record.method || s.path != record.path ||
      s.actor != record.actor || s.idempotency_key != record.idempotency_key ||
      s.payload_sha256 != record.payload_sha256) {
    return base::Fail(ErrOutboxConflict);
  }
  // Recording the same answer twice returns the first receipt with its original time; received_at
  // isn't compared because the clock has moved on. A different status or response hash is a
  // conflict.
  if (e.receipt) {
    const OutboxReceipt& old = *e.receipt;
    if (old.idempotency_key == rc.idempotency_key && old.payload_sha256 == rc.payload_sha256 &&
        old.http_status == rc.http_status && old.response_sha256 == rc.response_sha256) {
      return old;
    }
    return base::Fail(ErrOutboxConflict);
  }
  const std::string command_dir = dir_ + "/" + CommandDirName(s.command_id);
  if (auto st = Publish(command_dir, FileName(rc.sequence, "receipt"), *doc); !st) return base::Fail(st.error());
  e.receipt = rc;
  return rc;
}

base::Result<std::vector<OutboxRecord>> Outbox::Pending() {
  std::lock_guard lock(mu_);
  std::vector<OutboxRecord> out;
  // The map is ordered by sequence, so the oldest request comes first. Records are copied, which
  // lets Replay use them after the lock is released.
  for (const auto& [seq, e] : by_sequence_) {
    if (!e.receipt) out.push_back(e.record);
  }
  return out;
}

base::Result<LookupResult> Outbox::Lookup(int64_t command_id, std::string_view method, std::string_view key) {
  if (command_id < 0 || base::TrimSpace(method).empty() || method != base::ToUpperASCII(method) || !IsIdentifier(key)) {
    return base::Fail(base::NewError("invalid control outbox identity"));
  }
  std::lock_guard lock(mu_);
  auto it = by_identity_.find(Identity{command_id, std::string(method), std::string(key)});
  // An unknown identity is not an error: the result has found = false and a default record, so
  // check found before using it.
  if (it == by_identity_.end()) return LookupResult{};
  const Entry& e = by_sequence_.at(it->second);
  return LookupResult{e.record, e.receipt, true};
}

// Sends in sequence order and stops at the first failure. With 3, 4 and 5 pending and a failure at
// 4, request 3 keeps its receipt and the next call resumes at 4. Requests enqueued after the
// snapshot wait for a later call.
base::Status Outbox::Replay(const base::Context& ctx, const ReplaySender& sender) {
  if (!sender) return base::Fail(base::NewError("outbox replay 미구성"));
  auto pending = Pending();
  if (!pending) return base::Fail(pending.error());
  for (const OutboxRecord& r : *pending) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto answer = sender(ctx, r);
    if (!answer) return base::Fail(answer.error());
    if (answer->status != 409 && (answer->status < 200 || answer->status > 299)) {
      return base::Fail(NewReplayHTTPError(answer->status));
    }
    // The lock isn't held during the send, so another thread may have recorded this answer
    // already. An equal one is accepted; a different one gives ErrOutboxConflict and ends the
    // replay. If this step fails after a successful send, the request stays pending and may be
    // sent again with the same idempotency key.
    if (auto rc = RecordReceipt(r, answer->status, answer->response); !rc) return base::Fail(rc.error());
  }
  return base::Ok();
}

}  // namespace agentx::control
