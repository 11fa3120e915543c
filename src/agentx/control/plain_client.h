// Client: the control-plane client of an agent that runs without the
// supervisor. Every call is a JSON POST below the base URL carrying the
// agent id and the gateway token as headers, bounded by one request
// time-out; redirects are never followed.
//
// The gateway token is the agent's main credential, so the client only
// talks https, or plain http to this host (127.0.0.0/8, ::1, localhost),
// and no error it returns carries the token or a password of the URL.
//
// Thread-safety: Post may run on several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agentx/control/http_transport.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace agentx::control {

// The most of an answer body that is read; the rest is left unread.
inline constexpr size_t kMaxPlainAnswerBytes = 1 << 20;

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The base URL as configured, trimmed of white space and trailing "/".
  const std::string& BaseURL() const { return base_url_; }
  // The same with a password of the URL shown as "xxxxx" (for log lines).
  const std::string& RedactedBaseURL() const { return redacted_url_; }
  std::chrono::nanoseconds RequestTimeout() const { return timeout_; }

  // POSTs the JSON text `body` to the base URL followed by `path`. A 2xx
  // answer gives its body (at most kMaxPlainAnswerBytes, possibly empty);
  // any other status fails with "HTTP <code>: <body trimmed>"; no answer
  // fails with the transport's reason.
  base::Result<std::string> Post(const base::Context& ctx, std::string_view path, const std::string& body);

  // `text` with the token and the URL's password replaced by "***".
  std::string Scrub(std::string_view text) const;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(std::string_view, std::string, std::string, base::Duration);
  Client(std::string base_url, std::string redacted, std::string password, std::string agent_id, std::string token,
         std::chrono::nanoseconds timeout, bool plain_http);

  const std::string base_url_;
  const std::string redacted_url_;
  const std::string password_;
  const std::string agent_id_;
  const std::string token_;
  const std::chrono::nanoseconds timeout_;
  HttpTransport transport_;
};

// Fails with "baseURL 비어있음" when nothing is left of `base_url` after
// trimming, and with "control.base_url 형식 오류: <url>" when it is not a
// URL with a scheme and a host, or not one this client may send the token
// to. `request_timeout` <= 0 means 5 s.
base::Result<std::unique_ptr<Client>> NewClient(std::string_view base_url, std::string agent_id, std::string token,
                                                base::Duration request_timeout);

// Whether `host` (as written in a URL, IPv6 in brackets) names this machine's
// loopback: "localhost", 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace agentx::control
