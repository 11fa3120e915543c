// The client side of the mapping-assist exchange: settings from the
// environment and one POST of the request record.
//
// The key is a credential: it travels only in the X-API-Key header and never
// appears in an error text or a log line. To keep the key and the customer's
// schema off the wire in clear text, the client speaks HTTPS (TLS 1.2 or
// later, the system's roots) and accepts plain http only to a loopback
// address; it never follows a redirect (a 3xx answer is an error).
// One synchronous exchange on the caller's thread; no shared state.
#pragma once

#include <chrono>
#include <string>

#include "agentx/onboarding/assist_reply.h"
#include "agentx/onboarding/assist_request.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::onboarding {

// The most of a reply body that is read; the rest is left unread.
inline constexpr size_t kMaxAssistReplyBytes = 2'000'000;

struct AIAssistClientConfig {
  std::string url;                      // the full endpoint; nothing is appended
  std::string api_key;                  // a credential
  std::chrono::nanoseconds timeout{0};  // 0 or less: 30 s

  // Both URL and key are set.
  bool Available() const;
};

// KVEL_MAPPING_SERVICE_URL and KVEL_MAPPING_SERVICE_KEY, trimmed; 30 s.
AIAssistClientConfig DefaultAIAssistClientConfig();

// Posts `request` and decodes the reply. `ctx` and the time-out both bound
// the whole exchange; there is no retry.
base::Result<AIMappingAssistResponse> RequestAIMappingAssist(const base::Context& ctx, const AIAssistClientConfig& cfg,
                                                             const AIMappingAssistRequest& request);

// The same with an already encoded body (a seam for tests of the transport).
base::Result<AIMappingAssistResponse> PostAIMappingAssist(const base::Context& ctx, const AIAssistClientConfig& cfg,
                                                          const std::string& body);

}  // namespace agentx::onboarding
