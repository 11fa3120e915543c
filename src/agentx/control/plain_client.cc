/*
 * Checks a configured base URL, builds a client around it and sends JSON POSTs that carry the
 * agent id and token as headers. NewClient splits off a password and prepares a redacted text
 * before parsing, so its format errors can show the URL without either secret. Post runs one
 * request into a sink of limited size and turns the outcome into a body or an error. Its error
 * texts pass through Scrub, because a transport message or an echoed body could contain the token
 * or password.
 */
#include "agentx/control/plain_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "agentx/control/curl_url.h"
#include "base/text.h"

namespace agentx::control {
namespace {

constexpr std::chrono::nanoseconds kPlainRequestTimeout = std::chrono::seconds(5);

// The user-info password of `url` and the URL with it shown as "xxxxx";
// found by the text alone so that even a URL that does not parse is shown
// without it.
std::pair<std::string, std::string> SplitPassword(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return {"", url};
  const size_t start = sep + 3;
  // The authority ends at the first "/", "?" or "#", so an "@" further on in a path or query is
  // not taken for user info.
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return {"", url};
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return {"", url};
  std::string password = url.substr(colon + 1, at - colon - 1);
  return {password, url.substr(0, colon + 1) + "xxxxx" + url.substr(at)};
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  // An empty text matches at every position, so without this return the loop would never end. Each
  // search resumes behind the inserted text for the same reason: replacing "*" by "***" must not
  // find its own output.
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// Keeps the status and at most kMaxPlainAnswerBytes of the body, whatever
// the status (an error status shows its body in the error text).
class CappedSink : public AnswerSink {
 public:
  bool Begin(long status, std::optional<int64_t>) override {
    status_ = status;
    return true;
  }
  bool Data(std::string_view bytes) override {
    // The body never exceeds the cap, so the subtraction cannot wrap. With 1048570 bytes held and
    // 100 arriving, 6 are kept and the result is false.
    body_.append(bytes.substr(0, kMaxPlainAnswerBytes - body_.size()));
    return body_.size() < kMaxPlainAnswerBytes;
  }
  long status_ = 0;
  std::string body_;
};

HttpEndpoint Endpoint(const std::string& url, bool plain_http) {
  HttpEndpoint e;
  e.scheme_host_port = url;  // the paths are appended to the URL as written
  e.allow_plain_http = plain_http;
  return e;
}

}  // namespace

// Decides from the text alone, without resolving names, so any name other than "localhost" is
// refused.
bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // ::ffff:127.x.x.x reaches the IPv4 loopback.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Members are initialised in the order of their declaration. transport_ reads base_url_ and must
// stay declared after it.
Client::Client(std::string base_url, std::string redacted, std::string password, std::string agent_id,
               std::string token, std::chrono::nanoseconds timeout, bool plain_http)
    : base_url_(std::move(base_url)),
      redacted_url_(std::move(redacted)),
      password_(std::move(password)),
      agent_id_(std::move(agent_id)),
      token_(std::move(token)),
      timeout_(timeout),
      transport_(Endpoint(base_url_, plain_http)) {}

base::Result<std::unique_ptr<Client>> NewClient(std::string_view base_url, std::string agent_id, std::string token,
                                                base::Duration request_timeout) {
  std::string url(base::TrimSpace(base_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return base::Fail(base::NewError("baseURL 비어있음"));
  auto [password, redacted] = SplitPassword(url);
  std::string shown = redacted;
  // Covers a token that was written into the URL itself, which the password split would not catch.
  ReplaceAll(shown, token, "***");
  const base::Error malformed = base::NewError("control.base_url 형식 오류: " + shown);

  EnsureCurlInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // The flag lets curl parse schemes it does not support; the scheme test below then refuses
  // whatever is neither https nor loopback http.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Fail(malformed);
  }
  // curl reads "https:///h" as host "h"; a URL must write its host.
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep + 3 >= url.size() || url[sep + 3] == '/') return base::Fail(malformed);
  const std::string scheme = base::ToLowerASCII(UrlPart(u.get(), CURLUPART_SCHEME));
  const std::string host = UrlPart(u.get(), CURLUPART_HOST);
  if (scheme.empty() || host.empty()) return base::Fail(malformed);
  // The token travels in a header: never in clear text beyond this host.
  const bool plain_http = scheme == "http";
  if (scheme != "https" && !(plain_http && IsLoopbackHost(host))) return base::Fail(malformed);

  const auto timeout = request_timeout > base::Duration::zero() ? request_timeout : kPlainRequestTimeout;
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  return std::unique_ptr<Client>(new Client(std::move(url), std::move(redacted), std::move(password),
                                            std::move(agent_id), std::move(token), timeout, plain_http));
}

std::string Client::Scrub(std::string_view text) const {
  std::string out(text);
  // ReplaceAll skips empty values, so a client without a password leaves the text as it is.
  ReplaceAll(out, token_, "***");
  ReplaceAll(out, password_, "***");
  return out;
}

base::Result<std::string> Client::Post(const base::Context& ctx, std::string_view path, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.path = std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"X-Agent-Id", agent_id_}, {"X-Agent-Token", token_}};
  req.body = body;
  // The cast truncates, so a time-out of 500 microseconds would become 0; the lower limit makes it
  // 1 ms.
  req.timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(timeout_));
  CappedSink sink;
  HttpOutcome out = transport_.Perform(ctx, req, sink);
  // A failure while reading the body keeps what was read.
  if (!out.answered) {
    return base::Fail(base::NewError(Scrub(out.error ? out.error->Message() : "no answer")));
  }
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return, and the body may be up to 1 MiB.
  if (out.status >= 200 && out.status <= 299) return std::move(sink.body_);
  return base::Fail(
      base::NewError(Scrub("HTTP " + std::to_string(out.status) + ": " + std::string(base::TrimSpace(sink.body_)))));
}

}  // namespace agentx::control
