/*
 * Runs an HTTP or HTTPS server on a loopback port and answers each request from a script that the
 * test sets up. The catch-all handlers lead to Serve, which classifies the path, records the
 * request and picks an Answer in RecordAndAnswer, then turns that Answer into a response, a delay,
 * a stall or a dropped connection. One mutex guards the script, the recorded requests and the stop
 * flag, and one condition variable wakes both tests waiting for requests and workers that are
 * sleeping. Stop has to wake those workers before it joins the server thread.
 */
#include "testing/fakecontrol/fake_control.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

namespace fakecontrol {
namespace {

// A prime period keeps the pattern from lining up with buffer sizes.
constexpr size_t kPeriod = 65521;

// One period of the pattern, built on first use by a xorshift generator; C++ makes the
// initialisation of a local static thread-safe. The fixed seed gives the same bytes in every run,
// and it must not be zero, since xorshift would then yield only zeros.
const std::array<char, kPeriod>& Block() {
  static const std::array<char, kPeriod> block = [] {
    std::array<char, kPeriod> b{};
    uint32_t x = 2463534242u;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    return b;
  }();
  return block;
}

struct Route {
  Op op = Op::kUnknown;
  int64_t command_id = 0;
};

// Maps method and path to an Op; a known path with the wrong method is kUnknown. For
// "/commands/42/lease/renew", dropping the 10 characters of "/commands/" leaves "42/lease/renew",
// so slash is 2, the id 42 and the tail "/lease/renew".
Route Classify(const std::string& method, const std::string& path) {
  const bool post = method == "POST", get = method == "GET";
  if (path == "/heartbeat") return {post ? Op::kHeartbeat : Op::kUnknown};
  if (path == "/enrollment/credential-ack") return {post ? Op::kCredentialAck : Op::kUnknown};
  if (path == "/commands/claim") return {post ? Op::kClaim : Op::kUnknown};
  const std::string_view p(path);
  if (!p.starts_with("/commands/")) return {};
  std::string_view rest = p.substr(10);
  const size_t slash = rest.find('/');
  // At most 18 digits are accepted, so the sum below cannot overflow int64_t.
  if (slash == std::string_view::npos || slash == 0 || slash > 18) return {};
  int64_t id = 0;
  for (char c : rest.substr(0, slash)) {
    if (c < '0' || c > '9') return {};
    id = id * 10 + (c - '0');
  }
  const std::string_view tail = rest.substr(slash);
  Op op = Op::kUnknown;
  if (tail == "/lease/renew" && post) op = Op::kRenewLease;
  if (tail == "/descriptor" && get) op = Op::kDescriptor;
  if (tail == "/artifact" && get) op = Op::kArtifact;
  if (tail == "/progress" && post) op = Op::kProgress;
  if (tail == "/supervisor-progress" && post) op = Op::kSupervisorProgress;
  if (tail == "/handoff" && post) op = Op::kHandoffCommit;
  if (tail == "/handoff" && get) op = Op::kHandoffStatus;
  if (tail == "/result" && post) op = Op::kResult;
  if (tail == "/reconcile" && post) op = Op::kReconcile;
  // An unrecognised tail still reports its id, together with kUnknown.
  return {op, id};
}

// Certificate files that do not load show up as is_valid() being false, which the constructor
// checks.
std::unique_ptr<httplib::Server> MakeServer(const Options& o) {
  if (o.plain_http) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>(o.cert_file.c_str(), o.key_file.c_str());
}

}  // namespace

const char* OpName(Op op) {
  switch (op) {
    case Op::kHeartbeat:
      return "heartbeat";
    case Op::kCredentialAck:
      return "credential-ack";
    case Op::kClaim:
      return "claim";
    case Op::kRenewLease:
      return "renew-lease";
    case Op::kDescriptor:
      return "descriptor";
    case Op::kArtifact:
      return "artifact";
    case Op::kProgress:
      return "progress";
    case Op::kSupervisorProgress:
      return "supervisor-progress";
    case Op::kHandoffCommit:
      return "handoff-commit";
    case Op::kHandoffStatus:
      return "handoff-status";
    case Op::kResult:
      return "result";
    case Op::kReconcile:
      return "reconcile";
    case Op::kUnknown:
      break;
  }
  return "unknown";
}

Answer JSON(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Redirect(int status, std::string location) {
  Answer a = JSON(status, "");
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

Answer Silent() {
  Answer a;
  a.silent = true;
  return a;
}

Answer Bytes(std::string body) {
  Answer a = JSON(200, std::move(body));
  a.content_type = "application/octet-stream";
  return a;
}

// Any size from 0 up selects the generated body; the default of -1 means that body is used.
Answer Generated(int64_t size) {
  Answer a = Bytes("");
  a.generated_size = size;
  return a;
}

// Copies from the repeating block, starting anywhere in it, so any range can be produced without
// the bytes before it. With offset 65520 and n 3, the first pass takes the block's last byte and
// the second takes 2 bytes from its start. The offset must not be negative.
void PatternBytes(int64_t offset, char* out, size_t n) {
  const auto& b = Block();
  size_t pos = static_cast<size_t>(offset % static_cast<int64_t>(kPeriod));
  while (n > 0) {
    const size_t take = std::min(n, kPeriod - pos);
    std::memcpy(out, b.data() + pos, take);
    out += take;
    n -= take;
    pos = 0;
  }
}

// Hashes in pieces of 1 MiB, so memory use does not grow with size. A size of 0 gives the digest
// of empty input.
std::string PatternSHA256(int64_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (int64_t off = 0; off < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - off, static_cast<int64_t>(buf.size())));
    PatternBytes(off, buf.data(), n);
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
    off += static_cast<int64_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// The lookup is exact, so the name must be given in lower case. A missing header and an empty one
// both give "".
std::string Request::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

// On failure the constructor returns early with port_ not positive and no thread started, which
// ok() reports as false.
FakeControlPlane::FakeControlPlane(const Options& options)
    : prefix_(options.path_prefix), scheme_(options.plain_http ? "http" : "https"), server_(MakeServer(options)) {
  if (!server_->is_valid()) return;
  // The pointers travel as void so that the header need not include httplib.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(&req, &res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return;
  // The socket already listens; early connections wait in its backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server whose accept loop runs: wait for it, or a
  // quick Stop() could miss it and hang the join.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeControlPlane::~FakeControlPlane() { Stop(); }

std::string FakeControlPlane::BaseURL() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + prefix_; }

// Replaces the earlier standing answer and is reused for later requests. Queued answers and a
// handler for the same Op still come first.
void FakeControlPlane::SetAnswer(Op op, Answer a) {
  std::lock_guard lock(mu_);
  standing_[op] = std::move(a);
}

void FakeControlPlane::PushAnswer(Op op, Answer a) {
  std::lock_guard lock(mu_);
  queued_[op].push_back(std::move(a));
}

// An empty handler counts as none, so the Op falls back to its standing answer.
void FakeControlPlane::SetHandler(Op op, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[op] = std::move(h);
}

// Returns a copy made under the lock, so the caller can walk it while workers add more requests.
std::vector<Request> FakeControlPlane::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Request> FakeControlPlane::RequestsFor(Op op) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.op == op) out.push_back(r);
  }
  return out;
}

size_t FakeControlPlane::Count(Op op) const { return RequestsFor(op).size(); }

// Counts from the server's start, not from this call: to wait for one more request, pass the
// current count plus 1.
bool FakeControlPlane::WaitForCount(Op op, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(
               std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.op == op; })) >= n;
  });
}

Answer FakeControlPlane::RecordAndAnswer(const Request& r) {
  Handler h;
  std::optional<Answer> answer;
  {
    // Recording and choosing the answer under one lock: once WaitForCount
    // sees a request, answers queued afterwards are for later requests.
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    if (auto q = queued_.find(r.op); q != queued_.end() && !q->second.empty()) {
      answer = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto it = handlers_.find(r.op); it != handlers_.end() && it->second) {
      // Copied here and called after the lock is released, so a handler may itself call methods
      // that take mu_. Handlers can therefore run on several workers at once.
      h = it->second;
    } else if (auto st = standing_.find(r.op); st != standing_.end()) {
      answer = st->second;
    } else {
      answer = JSON(404, R"({"error":"not scripted"})");
    }
  }
  // Waiters on cv_ have different conditions, so waking just one could pick the wrong one.
  cv_.notify_all();
  return answer ? std::move(*answer) : h(r);
}

// True when the full time has passed, false when Stop cut it short; once stopping_ is set it
// returns at once.
bool FakeControlPlane::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeControlPlane::Serve(const void* raw_req, void* raw_res) {
  const auto& req = *static_cast<const httplib::Request*>(raw_req);
  auto& res = *static_cast<httplib::Response*>(raw_res);
  Request rec;
  rec.method = req.method;
  rec.path = req.path;
  // With the prefix "/api", "/api/heartbeat" is recorded as "/heartbeat". A path without the
  // prefix is kept as it came.
  if (!prefix_.empty() && rec.path.starts_with(prefix_)) rec.path = rec.path.substr(prefix_.size());
  const Route route = Classify(rec.method, rec.path);
  rec.op = route.op;
  rec.command_id = route.command_id;
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // When a header is repeated, the last value seen replaces the earlier ones.
    rec.headers[name] = v;
  }
  rec.body = req.body;
  Answer a = RecordAndAnswer(rec);
  if (a.silent) {
    Sleep(std::chrono::hours(24));
    res.status = 503;
    return;
  }
  if (a.delay.count() > 0 && !Sleep(a.delay)) {
    res.status = 503;
    return;
  }
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);

  const int64_t size = a.generated_size >= 0 ? a.generated_size : static_cast<int64_t>(a.body.size());
  // Holds its own copy of the answer, because the providers below run after Serve has returned.
  auto fill = [a](int64_t offset, char* out, size_t n) {
    if (a.generated_size >= 0) {
      PatternBytes(offset, out, n);
    } else {
      std::memcpy(out, a.body.data() + offset, n);
    }
  };
  if (a.chunked || a.stall_after_body) {
    res.set_chunked_content_provider(a.content_type, [this, a, size, fill](size_t offset, httplib::DataSink& sink) {
      // With size 100000 and drop_after 70000, the calls send 65536 and then 4464 bytes, and the
      // next one finds the limit reached.
      const int64_t limit = a.drop_after >= 0 ? std::min(size, a.drop_after) : size;
      if (static_cast<int64_t>(offset) < limit) {
        std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(limit - offset, 1 << 16)));
        fill(static_cast<int64_t>(offset), buf.data(), buf.size());
        return sink.write(buf.data(), buf.size());
      }
      // Checked before drop_after, so an answer with both set stalls first and is cut off when
      // Stop runs.
      if (a.stall_after_body) {
        Sleep(std::chrono::hours(24));
        return false;
      }
      // Returning false without done() leaves out the final chunk, so the client can tell the body
      // is incomplete.
      if (a.drop_after >= 0) return false;
      sink.done();
      return true;
    });
    return;
  }
  if (a.generated_size < 0 && a.drop_after < 0) {
    res.set_content(a.body, a.content_type);
    return;
  }
  // The full size is announced even when drop_after is smaller, which makes the early close
  // visible as a short body.
  res.set_content_provider(
      static_cast<size_t>(size), a.content_type,
      [a, size, fill](size_t offset, size_t length, httplib::DataSink& sink) {
        const int64_t limit = a.drop_after >= 0 ? std::min(size, a.drop_after) : size;
        if (static_cast<int64_t>(offset) >= limit) return false;  // drops the connection
        // One buffer per worker thread, reused across calls, limits each write to 256 KiB.
        static thread_local std::vector<char> buf(1 << 18);
        const size_t n = static_cast<size_t>(std::min<int64_t>(
            {static_cast<int64_t>(length), limit - static_cast<int64_t>(offset), static_cast<int64_t>(buf.size())}));
        fill(static_cast<int64_t>(offset), buf.data(), n);
        return sink.write(buf.data(), n);
      });
}

// The lock is released before the join because workers need mu_ to wake up and finish. Setting the
// flag and notifying come first, or a worker in a 24-hour sleep would hold up the join. A later
// call, such as the destructor's after an explicit Stop, finds nothing left to join and returns.
void FakeControlPlane::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace fakecontrol
