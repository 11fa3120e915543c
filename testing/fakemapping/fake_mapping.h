// A scriptable mapping-assist service for tests: plain HTTP on 127.0.0.1
// with a port chosen by the OS. Every request is recorded (method, path,
// headers, body) and answered with the reply set for its path, or the
// default reply: any status and body, an optional delay, a redirect
// location, or a body that never ends.
//
// Threading: every method is thread-safe. Replies run on the server's worker
// threads; a delayed or endless reply ends early when Stop() is called.
// Stop() (also run by the destructor) shuts the server down and joins its
// threads; the recorded requests stay readable afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fakemapping {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait this long before answering
  std::string location;                // sent as Location when set
  bool endless = false;                // after `body`, stream filler for ever
  bool stall = false;                  // after `body`, send nothing more until Stop()
};

// Shorthands for the usual replies.
Reply JSONReply(int status, std::string body);
Reply TextReply(int status, std::string body, std::string content_type);
Reply SlowReply(std::chrono::milliseconds delay, std::string body);
Reply RedirectReply(int status, std::string location);
// `prefix`, then blanks until the client hangs up or the service stops.
Reply EndlessReply(std::string prefix);
// Status 200 and `prefix`, then silence: the body never completes.
Reply StallingReply(std::string prefix);

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Serve HTTPS with this certificate and key (PEM files) instead of HTTP.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

class FakeMappingService {
 public:
  FakeMappingService();
  explicit FakeMappingService(const TlsFiles& tls);
  ~FakeMappingService();
  FakeMappingService(const FakeMappingService&) = delete;
  FakeMappingService& operator=(const FakeMappingService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path ("https://" when serving TLS).
  std::string URL(std::string_view path = "/v1/mapping-assist") const;

  void SetDefaultReply(Reply r);
  void SetReply(const std::string& path, Reply r);

  std::vector<Request> Requests() const;
  // Requests that reached `path`.
  size_t CountFor(const std::string& path) const;

  void Stop();

 private:
  void Start();
  Reply ReplyFor(const std::string& path) const;
  // Waits up to d; false when the service is stopping.
  bool Sleep(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  Reply default_reply_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
};

}  // namespace fakemapping
