/*
 * Sends one JSON body to a configured endpoint with libcurl and hands the reply to the decoder.
 * Settings, URL, context and key are checked in that order before a curl handle exists, so a
 * refusal there costs no network traffic. During the transfer three callbacks share one Exchange
 * on the caller's stack: it collects the body up to the cap, notes the end of a header block and
 * lets the context abort. What they recorded then decides whether a failure counts as a failed
 * request or a failed read.
 */
#include "agentx/onboarding/assist_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "agentx/onboarding/tokens.h"

namespace agentx::onboarding {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{30};

// Runs curl's process-wide set-up once, even when several threads make their first request
// together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An unset variable and a blank one both come back empty, so Available() treats them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? Trim(v) : std::string();
}

// Goes by the text of the host alone. No name is looked up, so a name other than localhost counts
// as remote even if it resolves to 127.0.0.1.
bool IsLoopbackHost(std::string host) {
  // curl returns an IPv6 host in brackets, which inet_pton does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // ::1, or an IPv4 loopback address written in IPv6 form (::ffff:127.x.y.z).
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// Never through a proxy to loopback; the environment's own exclusions
// still apply to every other host.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  // curl takes "*" as a wildcard only when it is the entire list, so appending to it would lose
  // its meaning.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

// Go's net/http refuses a header value with a control character; sent as
// it is, a line break in the key would add headers of its own.
bool ValidHeaderValue(std::string_view v) {
  // Unsigned, because with a signed char the bytes of UTF-8 text would be negative and fail the
  // test against 0x20.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The host part of `url` as curl parses it (empty when it cannot).
std::string URLHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return "";
  }
  // The string belongs to curl; it is copied before curl_free releases it.
  std::string h = host;
  curl_free(host);
  return h;
}

// Checks the endpoint before anything is sent. Error texts name the rule,
// never the address (it may carry credentials).
base::Status CheckEndpoint(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // With flags 0 curl guesses no scheme, so "mapping.example.com/v1" is refused here as an invalid
  // URL.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return base::Fail(base::NewError("invalid service URL"));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    // Either pointer may still be null at this point, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    return base::Fail(base::NewError("invalid service URL"));
  }
  std::string s = Lower(scheme), h = host;
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return base::Ok();
  if (s == "http") {
    if (IsLoopbackHost(h)) return base::Ok();
    return base::Fail(base::NewError("plain http is allowed only to a loopback address; use https"));
  }
  return base::Fail(base::NewError("unsupported URL scheme (only https, or http to a loopback address)"));
}

// State of one transfer, passed to every callback as its user pointer. It must stay alive until
// curl_easy_perform returns; ctx is borrowed.
struct Exchange {
  const base::Context* ctx = nullptr;
  std::string body;
  bool truncated = false;
  bool headers_done = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  // Cannot wrap around, since body never grows past the cap. With 1,990,000 bytes held, room is
  // 10,000: a chunk of 16,384 is cut to that and ends the transfer.
  const size_t room = kMaxAssistReplyBytes - ex->body.size();
  if (len > room) {
    // Keep what fits and stop reading; the cut is not an error.
    ex->body.append(data, room);
    // Returning less than len makes curl fail with CURLE_WRITE_ERROR; this flag tells the caller
    // that the stop was intended.
    ex->truncated = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  // The blank line that ends a header block.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) ex->headers_done = true;
  return len;
}

// A non-zero return aborts the transfer. curl may call this only about once a second while no data
// moves, so a cancelled context can take that long to be noticed.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->Done() ? 1 : 0;
}

}  // namespace

bool AIAssistClientConfig::Available() const { return !Trim(url).empty() && !Trim(api_key).empty(); }

AIAssistClientConfig DefaultAIAssistClientConfig() {
  return {Env("KVEL_MAPPING_SERVICE_URL"), Env("KVEL_MAPPING_SERVICE_KEY"), kDefaultTimeout};
}

base::Result<AIMappingAssistResponse> RequestAIMappingAssist(const base::Context& ctx, const AIAssistClientConfig& cfg,
                                                             const AIMappingAssistRequest& request) {
  if (!cfg.Available()) return base::Fail(base::NewError("자동 매핑 보조 서비스 설정 없음"));
  auto body = EncodeAIMappingAssistRequest(request);
  if (!body) return base::Fail(base::Wrap(body.error(), "자동 매핑 보조 요청 생성 실패"));
  return PostAIMappingAssist(ctx, cfg, *body);
}

base::Result<AIMappingAssistResponse> PostAIMappingAssist(const base::Context& ctx, const AIAssistClientConfig& cfg,
                                                          const std::string& body) {
  // Checked again because this function can also be called directly.
  if (!cfg.Available()) return base::Fail(base::NewError("자동 매핑 보조 서비스 설정 없음"));
  const std::string url = Trim(cfg.url);
  if (auto ok = CheckEndpoint(url); !ok) return base::Fail(base::Wrap(ok.error(), "자동 매핑 보조 요청 초기화 실패"));
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, "자동 매핑 보조 요청 실패"));

  const std::string key = Trim(cfg.api_key);
  if (!ValidHeaderValue(key)) {
    return base::Fail(base::Wrap(base::NewError("net/http: invalid header field value for \"X-API-Key\""),
                                 "자동 매핑 보조 요청 실패"));
  }

  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Fail(base::NewError("자동 매핑 보조 요청 초기화 실패: curl_easy_init failed"));
  const std::string key_header = "X-API-Key: " + key;
  curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  raw_headers = curl_slist_append(raw_headers, key_header.c_str());
  // Without this curl would announce "Expect: 100-continue" on large bodies.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

  const auto timeout = cfg.timeout.count() > 0 ? cfg.timeout : std::chrono::nanoseconds(kDefaultTimeout);
  // Rounding down turns 500 microseconds into 0, which curl reads as no time limit at all; hence
  // the minimum of 1 ms.
  long timeout_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (timeout_ms < 1) timeout_ms = 1;

  Exchange ex;
  ex.ctx = &ctx;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string no_proxy = NoProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  if (IsLoopbackHost(URLHost(url))) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps only the pointer, so body must stay unchanged until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // Without this curl never calls OnProgress, and a cancelled context would not stop the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A body cut at the cap goes on to the status check and the decoder like a complete one.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.truncated)) {
    base::Error cause = base::NewError(curl_easy_strerror(rc));
    // The context comes first: an abort from OnProgress would otherwise surface as curl's own
    // callback text instead of the context's error.
    if (auto err = ctx.Err()) {
      cause = *err;
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      cause = base::NewError("request timed out");
    }
    // The status test keeps an interim 1xx answer, which also ends in a blank line, from counting
    // as the start of the real reply.
    if (ex.headers_done && status >= 200) {
      return base::Fail(base::Wrap(cause, "자동 매핑 보조 응답 읽기 실패"));
    }
    return base::Fail(base::Wrap(cause, "자동 매핑 보조 요청 실패"));
  }
  // Comes before decoding, so a 500 whose body is a well-formed reply is still an error.
  if (status < 200 || status > 299) {
    return base::Fail(base::Errorf("자동 매핑 보조 응답 오류: status={}", status));
  }
  return DecodeAIMappingAssistResponse(ex.body);
}

}  // namespace agentx::onboarding
