// One HTTPS exchange over libcurl, as the typed update client needs it:
// TLS 1.2 or later against the configured roots and server name, proxies
// from the environment (loopback never proxied), redirects handed back, a
// time-out over the whole exchange including the body, and cancellation by
// the caller's Context.
//
// Thread-safety: Perform may run on many threads at once; idle connections
// are kept in a small pool shared by all of them. The transport must outlive
// every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/control/wire.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::control {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // appended to the endpoint's base path
  HeaderList headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{5000};
};

// Receives the final answer. Begin runs once, when its status line and
// headers are in; Data runs for each piece of the body. Either returns false
// to stop reading, which ends the exchange without an error.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  virtual bool Begin(long status, std::optional<int64_t> content_length) = 0;
  virtual bool Data(std::string_view bytes) = 0;
};

struct HttpOutcome {
  bool answered = false;  // Begin ran
  long status = 0;
  // Before an answer: why none came. After: why reading the body failed.
  std::optional<base::Error> error;
};

struct HttpEndpoint {
  std::string scheme_host_port;  // "https://<host>[:port]" as connected to
  std::string base_path;         // without trailing '/'
  std::string host_header;       // set when the TLS name differs from the URL host
  std::string connect_to;        // CURLOPT_CONNECT_TO entry, or empty
  std::string ca_pem;            // custom roots; empty uses the system's
  // Also speak plain http. Only for an endpoint the caller has checked to be
  // on this host: the request headers carry credentials.
  bool allow_plain_http = false;
};

// libcurl's process-wide set-up, done once.
void EnsureCurlInit();

class HttpTransport {
 public:
  explicit HttpTransport(HttpEndpoint endpoint);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  HttpOutcome Perform(const base::Context& ctx, const HttpRequest& req, AnswerSink& sink);
  std::string URL(std::string_view path) const {
    return endpoint_.scheme_host_port + endpoint_.base_path + std::string(path);
  }

 private:
  void* Acquire();
  void Release(void* handle);

  const HttpEndpoint endpoint_;
  std::string no_proxy_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

}  // namespace agentx::control
