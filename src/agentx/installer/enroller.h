// The enrolment client: obtains, reconciles and revokes the provisional
// credential of one agent at the control plane, authenticated by the legacy
// gateway token. Speaks only HTTPS with at least TLS 1.2, trusting the configured CA file or the
// system roots, an optional TLS server name, redirects never followed, one
// time-out over each whole request, proxies from the environment (loopback
// never proxied). One request per call, never retried; request and answer
// buffers are wiped when a call returns. Calls may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agentx/installer/migrator.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::installer {

struct HTTPEnrollerConfig {
  std::string base_url;
  std::string agent_id;
  std::string service_id;
  std::string legacy_token;
  std::string os;
  std::string arch;
  int64_t release_id = 0;
  std::string child_digest;
  std::string ca_file;                          // empty: the system's roots
  std::string tls_server_name;                  // empty: the URL's host
  std::chrono::nanoseconds request_timeout{0};  // 0 or less: 10 s
};

class HTTPEnroller : public Enroller {
 public:
  ~HTTPEnroller() override;
  HTTPEnroller(const HTTPEnroller&) = delete;
  HTTPEnroller& operator=(const HTTPEnroller&) = delete;

  EnrollOutcome Enroll(const base::Context& ctx, std::string_view nonce, std::string_view child_digest) override;
  base::Result<ProvisionalCredential> Reconcile(const base::Context& ctx) override;
  base::Status Revoke(const base::Context& ctx, std::string_view id, int64_t generation) override;

 private:
  friend base::Result<std::shared_ptr<HTTPEnroller>> NewHTTPEnroller(const HTTPEnrollerConfig& cfg);
  HTTPEnroller() = default;

  // One exchange: the JSON body sent, the answer body (at most 64 KiB) when
  // the status is the expected one.
  base::Result<std::string> Exchange(const base::Context& ctx, const char* method, std::string_view path,
                                     std::string body, long expected);

  std::string scheme_host_port_;
  std::string base_path_;
  std::string connect_to_;
  std::string host_header_;
  std::string ca_pem_;
  std::string agent_id_;
  std::string service_id_;
  std::string legacy_token_;
  std::string os_;
  std::string arch_;
  int64_t release_id_ = 0;
  std::string child_digest_;
  std::chrono::milliseconds timeout_{10000};
  std::string no_proxy_;
};

base::Result<std::shared_ptr<HTTPEnroller>> NewHTTPEnroller(const HTTPEnrollerConfig& cfg);

// The secret rule of the legacy token and both returned tokens: 32 to 512
// bytes of valid UTF-8 with no control or white-space character anywhere.
bool ValidEnrollmentSecret(std::string_view s);

}  // namespace agentx::installer
