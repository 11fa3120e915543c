/*
 * Runs an httplib server on a loopback port and answers each POST from a table of scripted replies
 * that tests can change while it runs. The handler records the request, copies the matching reply,
 * waits out its delay, then sends a fixed body or a chunked one that stalls or goes on and on. One
 * mutex guards the replies, the recorded requests and the stop flag, and a condition variable on
 * it lets shutdown cut waits short.
 */
#include "testing/fakemapping/fake_mapping.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace fakemapping {

Reply JSONReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply TextReply(int status, std::string body, std::string content_type) {
  Reply r = JSONReply(status, std::move(body));
  r.content_type = std::move(content_type);
  return r;
}

Reply SlowReply(std::chrono::milliseconds delay, std::string body) {
  Reply r = JSONReply(200, std::move(body));
  r.delay = delay;
  return r;
}

Reply RedirectReply(int status, std::string location) {
  Reply r = TextReply(status, "", "text/plain");
  r.location = std::move(location);
  return r;
}

Reply EndlessReply(std::string prefix) {
  Reply r = JSONReply(200, std::move(prefix));
  r.endless = true;
  return r;
}

Reply StallingReply(std::string prefix) {
  Reply r = JSONReply(200, std::move(prefix));
  r.stall = true;
  return r;
}

FakeMappingService::FakeMappingService() : server_(std::make_unique<httplib::Server>()) { Start(); }

FakeMappingService::FakeMappingService(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str())), tls_(true) {
  Start();
}

void FakeMappingService::Start() {
  // One request per connection, so an idle client does not keep a worker waiting for its next
  // request.
  server_->set_keep_alive_max_count(1);
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Request rec{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // httplib's headers are a multimap; for a name sent twice the last value overwrites the
      // earlier one.
      rec.headers[name] = v;
    }
    {
      // Recorded before any delay, so a test can see a request whose reply is still pending. The
      // lock ends with this block because ReplyFor takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::move(rec));
    }
    Reply r = ReplyFor(req.path);
    if (r.delay.count() > 0 && !Sleep(r.delay)) {
      res.status = 503;
      return;
    }
    res.status = r.status;
    if (!r.location.empty()) res.set_header("Location", r.location);
    if (r.stall) {
      // The provider runs after this handler has returned, hence its own copy of the body. The
      // offset counts bytes already sent: with a 5-byte prefix the first call writes it at 0 and
      // the next, at 5, goes to sleep.
      res.set_chunked_content_provider(r.content_type, [this, first = r.body](size_t offset, httplib::DataSink& sink) {
        if (offset == 0 && !first.empty()) return sink.write(first.data(), first.size());
        Sleep(std::chrono::hours(1));  // until Stop()
        return false;
      });
      return;
    }
    if (!r.endless) {
      res.set_content(r.body, r.content_type);
      return;
    }
    res.set_chunked_content_provider(r.content_type, [this, first = r.body](size_t offset, httplib::DataSink& sink) {
      static const std::string filler(64 * 1024, ' ');
      if (offset == 0 && !first.empty()) return sink.write(first.data(), first.size());
      {
        // Released before the write, so a slow client cannot hold up the other users of the mutex.
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return false;
      }
      return sink.is_writable() && sink.write(filler.data(), filler.size());
    });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The socket already listens: connections made before the accept loop
  // runs wait in its backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() does nothing until the accept loop has started, so a
  // Stop() right after construction would leave the loop running for ever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMappingService::~FakeMappingService() { Stop(); }

std::string FakeMappingService::URL(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

void FakeMappingService::SetDefaultReply(Reply r) {
  std::lock_guard<std::mutex> lock(mu_);
  default_reply_ = std::move(r);
}

void FakeMappingService::SetReply(const std::string& path, Reply r) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[path] = std::move(r);
}

std::vector<Request> FakeMappingService::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeMappingService::CountFor(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.path == path; }));
}

Reply FakeMappingService::ReplyFor(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = replies_.find(path);
  // Returned by value, so a later SetReply does not alter an answer in progress.
  return it == replies_.end() ? default_reply_ : it->second;
}

bool FakeMappingService::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for yields the predicate's value: false after a full wait, which becomes true here.
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeMappingService::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  // Must come before the join: the accept loop ends only once its workers finish, and a stalled
  // reply would otherwise sleep out its hour.
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace fakemapping
